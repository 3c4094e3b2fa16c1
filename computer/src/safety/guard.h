// The guard: for one input step on the desktop or in a browser page, whether it may run now,
// must wait for the person's OK (with the reason, the approval target and its hash), or must
// not run at all. Asked after the floor, with the step's resolved StepTarget and the
// command's approved target. An approved target runs the step only when it is exactly the
// hash of what the step would act on now.
// Thread-safety: pure apart from the patterns, compiled once on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv/json.h"
#include "records/step_target.h"

namespace orv::computer::safety {

inline constexpr std::string_view kTargetChangedText =
    "What this step would act on changed since it was approved, so nothing was done. Look again before trying it.";

struct GuardDecision {
  struct Allow {};
  struct Refuse {
    std::string message;
  };
  struct NeedsApproval {
    std::string target_hash;
    std::string reason;
    Json target;  // the approval target
    Json facts;   // the person-facing view of the target
  };
  std::variant<Allow, Refuse, NeedsApproval> verdict;

  [[nodiscard]] bool allowed() const { return std::holds_alternative<Allow>(verdict); }
  [[nodiscard]] const Refuse* refusal() const { return std::get_if<Refuse>(&verdict); }
  [[nodiscard]] const NeedsApproval* needs_approval() const { return std::get_if<NeedsApproval>(&verdict); }
};

// The person-facing error text of a step that needs approval.
[[nodiscard]] std::string needs_approval_text(std::string_view reason);

[[nodiscard]] GuardDecision evaluate_guard(const StepTarget& target, const std::optional<std::string>& approved_target);

// Trimmed, lower-cased, without a final ".exe" or ".app", words joined by single spaces.
[[nodiscard]] std::string normalize_app_name(std::string_view name);
// The maximal runs of non-White_Space characters.
[[nodiscard]] std::vector<std::string_view> app_name_words(std::string_view text);
[[nodiscard]] bool is_text_input(const StepTarget& target);
[[nodiscard]] bool enter_may_submit(const StepTarget& target);
// Whether a piece holds a payment word (words are runs of ASCII letters and digits).
[[nodiscard]] bool has_payment_word(const std::vector<std::string_view>& pieces);

}  // namespace orv::computer::safety
