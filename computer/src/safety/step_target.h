// What an input step would act on (StepTarget), and the approval target built from it: the
// small JSON object the service shows the person, whose SHA-256 comes back as the command's
// approvedTarget once the person agrees. The approval covers exactly the target the person
// saw: any change to any field changes the hash.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv/json.h"

namespace orv::computer::safety {

enum class Surface { Desktop, Browser };

struct StepTarget {
  // The desktop tool name (click, type_text, press_key, hotkey) or the browser step's action
  // (click, fill, type, press, select).
  std::string action;
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> fieldType;
  std::optional<std::string> autocomplete;
  std::optional<std::string> url;
  std::optional<std::string> browserDocument;
  std::optional<std::string> app;
  std::optional<std::string> appId;
  std::optional<std::string> window;
  std::optional<std::string> key;
  std::optional<std::string> point;  // "x,y" as compact JSON texts
  Surface surface = Surface::Desktop;
  bool elementKnown = false;
  // The typed text holds a line break, which presses Enter: the guard judges the Enter too.
  // Not part of the approval target (the step's text is bound to the approval by the relay,
  // not by the hash).
  bool typing_presses_enter = false;
  // A click whose button pastes where it clicks (X's middle button): the guard judges it as a
  // paste there. Not part of the approval target (the button is bound with the step).
  bool click_pastes = false;
};

// Whether typing this text presses Enter: it holds a line break (LF or CR) anywhere. Typed into
// a field, a line break submits or runs what comes before it, whatever follows it ("rm -rf ~\n#"
// runs the deletion, then types a comment), so a break inside the text counts as one at its end.
[[nodiscard]] bool text_presses_enter(std::string_view text);

[[nodiscard]] std::string_view surface_name(Surface surface);  // "desktop" or "browser"

// {"v":2,"surface","action","elementKnown", and each present text field}; keys in byte order.
[[nodiscard]] Json approval_target_json(const StepTarget& target);
// The approval target as compact JSON, the exact text that is hashed.
[[nodiscard]] std::string approval_text(const StepTarget& target);
// Lower-case hexadecimal SHA-256 of approval_text.
[[nodiscard]] std::string approval_hash(const StepTarget& target);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The origin and path of an http(s) address (no query, no fragment); the scheme alone for
// any other absolute URL; nothing when the text is no absolute URL.
[[nodiscard]] std::optional<std::string> url_summary(std::string_view address);

}  // namespace orv::computer::safety
