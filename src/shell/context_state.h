// The compiled context (configuration, local pages, command authority), held in the application's
// state store from start-up on under kStateName.
//
// Thread-safety: built before the event loop starts and read-only afterwards, but for its
// authority, which guards itself (orv/app/authority.h).
#pragma once

#include <string_view>

#include "orv/app/context.h"

namespace orv::app {

struct ContextState {
  static constexpr std::string_view kStateName = "AppContext";
  AppContext context;
};

}  // namespace orv::app
