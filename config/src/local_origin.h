// The local page origin test on an already parsed URL (is_local_page_url parses first).
#pragma once

#include "orv/url.h"

namespace orv::app {

[[nodiscard]] bool is_local_page(const Url& url);

}  // namespace orv::app
