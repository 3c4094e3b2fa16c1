/*
 * Keeps the arguments that are links of any of the given schemes, in their order, duplicates
 * included.
 */
#include "platform/deep_link.h"

#include <algorithm>
#include <cctype>

namespace orv::platform {

std::vector<std::string> links_of_schemes(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    bool link = std::ranges::any_of(schemes, [&arg](const std::string& scheme) {
      // The size test needs at least one character after the colon and also keeps
      // arg[scheme.size()] in range. With scheme "orv", "orv:" fails (4 is not > 4) and "ORV:x"
      // passes.
      return arg.size() > scheme.size() + 1 && arg[scheme.size()] == ':' &&
             std::equal(scheme.begin(), scheme.end(), arg.begin(),
                        [](char s, char a) {
                          return std::tolower(static_cast<unsigned char>(s)) == std::tolower(static_cast<unsigned char>(a));
                        });
    });
    if (link) out.push_back(arg);
  }
  return out;
}

}  // namespace orv::platform
