// The approvals this relay has asked the person for: each approval hash it posted with a
// needs-approval result, together with a digest of the very step it was asked for. The hash
// names only what the step acts on (the approval target); the digest adds everything else the
// step does (which text it types, which button it clicks with, ...). A command that comes back
// approved runs only when it is that same step.
// Bounded: it keeps the most recent kCapacity approvals; after a restart it knows none.
// Thread-safety: every member takes the book's own lock, held briefly.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "records/record.h"

namespace orv::computer {

class ApprovalBook {
 public:
  static constexpr std::size_t kCapacity = 256;

  void remember(std::string_view hash, std::string_view digest);
  [[nodiscard]] bool holds(std::string_view hash, std::string_view digest) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> entries_;  // oldest first
};

// SHA-256 of the tool's name and its arguments in canonical form (compact JSON, members in
// byte order), with "expected_focus" left out: the relay sets that itself.
[[nodiscard]] std::string step_digest(const ToolCall& call);

}  // namespace orv::computer
