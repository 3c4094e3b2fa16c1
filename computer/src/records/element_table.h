// The controls of recent window reads, remembered by element token, so that the floor can
// tell whether typing would go into a secret field and the desktop target resolution can say
// what a step would act on without asking the engine again.
//
// At most kMaxElements records; inserting a new token past that removes the oldest one
// (first-insertion order); re-inserting a known token replaces its record in place.
// Thread-safety: every member takes the table's own short lock; it is never held across a
// wait, and never together with an engine's state lock.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orv/computer/tool_output.h"
#include "orv/json.h"
#include "records/secret_field.h"

namespace orv::computer {

struct ElementRecord {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> placeholder;
  std::optional<std::string> autocomplete;
  std::optional<std::string> type;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<Json> window_id;  // a JSON number

  // The field as the secret-field test reads it.
  [[nodiscard]] safety::FieldDescription field() const;
};

class ElementTable {
 public:
  static constexpr std::size_t kMaxElements = 5000;

  void insert(std::string token, ElementRecord record);
  // A copy of the token's record; nothing when unknown.
  [[nodiscard]] std::optional<ElementRecord> lookup(std::string_view token) const;
  [[nodiscard]] std::size_t size() const;

 private:
  friend void record_window_elements(ElementTable& table, const ToolOutput& output);
  void insert_locked(std::string token, ElementRecord record);

  mutable std::mutex mu_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, ElementRecord> records_;
};

// Records the controls of a finished get_window_state read (its structured "elements").
void record_window_elements(ElementTable& table, const ToolOutput& output);

}  // namespace orv::computer
