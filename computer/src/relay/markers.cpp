/*
 * Accepts text only when it is 49 characters long: the given six-character marker, then 43
 * letters, digits, '-' or '_'.
 */
#include "orv/computer/markers.h"

namespace orv::computer {

bool has_marked_form(std::string_view text, std::string_view marker) {
  if (text.size() != 49 || text.substr(0, 6) != marker) return false;
  for (char c : text.substr(6)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orv::computer
