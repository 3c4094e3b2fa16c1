/*
 * Keeps recent pairs of approval hash and step digest under the book's lock, and computes the
 * digest of a step. remember moves a repeated pair to the newest end, so re-approving a step makes
 * it the last to be dropped once more than 256 pairs are held.
 */
#include "records/approvals.h"

#include <algorithm>

#include "records/step_target.h"

namespace orv::computer {

void ApprovalBook::remember(std::string_view hash, std::string_view digest) {
  std::lock_guard lock(mu_);
  auto same = [&](const auto& e) { return e.first == hash && e.second == digest; };
  // Removing an equal pair first keeps duplicates from taking two slots.
  if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) entries_.erase(it);
  entries_.emplace_back(std::string(hash), std::string(digest));
  if (entries_.size() > kCapacity) entries_.pop_front();
}

bool ApprovalBook::holds(std::string_view hash, std::string_view digest) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == hash && e.second == digest; });
}

std::string step_digest(const ToolCall& call) {
  // Missing arguments count as an empty object; dropping expected_focus makes the digest the same
  // whether or not the relay has set it yet.
  Json args = call.args() != nullptr ? *call.args() : Json::object();
  if (args.is_object()) args.erase("expected_focus");
  std::string text(call.name());
  text += '\n';
  text += to_compact(args);
  return safety::sha256_hex(text);
}

}  // namespace orv::computer
