/*
 * Builds and reads a bounded table of element records keyed by element token.
 * record_window_elements walks the "elements" array of a window read, builds one record per token
 * from the element's texts plus the window's app name, title and id, and inserts them all under
 * one hold of the table lock through insert_locked. Eviction follows first-insertion order, kept
 * in order_, and lookup hands out copies.
 */
#include "records/element_table.h"

#include "orv/unicode_text.h"

namespace orv::computer {
namespace {

// An empty string counts as absent, so fallbacks such as title for name apply to it too.
std::optional<std::string> non_empty_string(const Json& object, std::string_view key) {
  auto value = json_get_string(object, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Roles are kept as given, except that a bare text-entry role ("TextField",
// "SecureTextField") gets the accessibility prefix the secret-field test knows.
std::optional<std::string> recorded_role(const Json& element) {
  // Example: "TextField" lowers to "textfield", "axtextfield" is a text-entry role, so
  // "axtextfield" is stored; "Button" gives "axbutton", no such role, so "Button" is kept.
  auto role = non_empty_string(element, "role");
  if (!role) return role;
  std::string lower = unicode_lower(*role);
  if (lower.starts_with("ax")) return role;
  if (safety::is_text_entry_role("ax" + lower)) return "ax" + lower;
  return role;
}

}  // namespace

safety::FieldDescription ElementRecord::field() const {
  return safety::FieldDescription{role, type, autocomplete, name, label, placeholder, identifier, description};
}

void ElementTable::insert(std::string token, ElementRecord record) {
  std::lock_guard lock(mu_);
  insert_locked(std::move(token), std::move(record));
}

void ElementTable::insert_locked(std::string token, ElementRecord record) {
  // A replaced token returns here without touching order_, so it keeps its original age for
  // eviction.
  auto [it, inserted] = records_.insert_or_assign(token, std::move(record));
  if (!inserted) return;
  order_.push_back(std::move(token));
  // Inserts add one record at a time, so dropping the single oldest token brings the count back to
  // 5000.
  if (records_.size() > kMaxElements) {
    records_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ElementRecord> ElementTable::lookup(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(token));
  if (it == records_.end()) return std::nullopt;
  // A copy, so the caller reads it without the lock.
  return it->second;
}

std::size_t ElementTable::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void record_window_elements(ElementTable& table, const ToolOutput& output) {
  // A read without a structured object or an "elements" array records nothing.
  if (!output.structured || !output.structured->is_object()) return;
  const Json& read = *output.structured;
  const Json* elements = json_object_get(read, "elements");
  if (elements == nullptr || !elements->is_array()) return;

  auto app_name = non_empty_string(read, "app_name");
  auto window_title = non_empty_string(read, "window_title");
  std::optional<Json> window_id;
  // window_id is kept only when it is a JSON number.
  if (const Json* id = json_object_get(read, "window_id"); id && id->is_number()) window_id = *id;

  // One lock hold for the whole read, so another thread never sees only part of its elements.
  std::lock_guard lock(table.mu_);
  for (const auto& element : *elements) {
    auto token = json_get_string(element, "element_token");
    // Elements without a token cannot be looked up later and are skipped.
    if (!token) continue;
    ElementRecord record;
    record.role = recorded_role(element);
    record.name = non_empty_string(element, "name");
    if (!record.name) record.name = non_empty_string(element, "title");
    record.label = non_empty_string(element, "label");
    record.placeholder = non_empty_string(element, "placeholder");
    record.autocomplete = non_empty_string(element, "autocomplete");
    record.type = non_empty_string(element, "type");
    if (!record.type) record.type = non_empty_string(element, "subrole");
    record.identifier = non_empty_string(element, "identifier");
    record.description = non_empty_string(element, "description");
    record.app_name = app_name;
    record.window_title = window_title;
    record.window_id = window_id;
    table.insert_locked(std::move(*token), std::move(record));
  }
}

}  // namespace orv::computer
