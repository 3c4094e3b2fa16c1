/*
 * Builds a local page's URL by appending its name to the context's base.
 */
#include "platform/local_pages.h"

#include "orv/app/context.h"

namespace orv::platform {

std::string local_page_url(std::string_view name) { return std::string(app::kLocalPageBase) + std::string(name); }

}  // namespace orv::platform
