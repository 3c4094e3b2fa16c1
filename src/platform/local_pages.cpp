#include "platform/local_pages.h"

#include <algorithm>
#include <cctype>

namespace orv::platform {

std::string local_origin() { return std::string(kLocalScheme) + "://" + std::string(kLocalHost); }

std::string local_page_url(std::string_view name) { return local_origin() + "/" + std::string(name); }

bool is_local_page_url(std::string_view url) {
  std::string prefix = local_origin();
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  // The host must end there: "orv-app://local.evil" is not the local origin.
  return url.size() == prefix.size() || url[prefix.size()] == '/' || url[prefix.size()] == '?' ||
         url[prefix.size()] == '#';
}

}  // namespace orv::platform
