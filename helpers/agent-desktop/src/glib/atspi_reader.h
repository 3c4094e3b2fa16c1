// Reading windows' accessibility trees over the bus (atspi_bus.h): finding the accessible window
// of an X window, reading its tree, and finding controls in it.
//
// A walk keeps a bounded number of calls in flight and always sends next the work that comes
// first in the tree's depth-first order, so that where it stops (a node budget, the deadline, or
// enough matches) it holds the same nodes a one-at-a-time walk would have, with at most a window
// of calls more asked. A big container's children are fetched one index at a time, so that a walk
// can stop early without listing them all (a toolkit may take time that grows with the square of
// the children for the whole list, answering nothing meanwhile).
//
// Thread-safety: none.
#pragma once

#include <atspi/atspi-constants.h>

#include <chrono>
#include <vector>

#include "desktop_api.h"
#include "glib/atspi_bus.h"

namespace agent_desktop::atspi {

// Calls kept in flight by a walk: enough to keep a program busy, few enough that a walk stopping
// early wastes little of its time.
inline constexpr std::size_t kWalkInFlight = 64;
// The children of containers with more than this are fetched one by one.
inline constexpr int kBulkChildren = 2000;

struct WindowRef {
  ObjectRef object;
  std::vector<int> index_path;  // its place among its application's children
};

[[nodiscard]] Failure not_responding();

// The accessible window of an X window: by its program (the pid), its title and its bounds.
[[nodiscard]] Result<WindowRef> find_window(Bus& bus, const WindowFacts& facts, Clock::time_point deadline);

// The window's tree in depth-first order (parents first), hidden branches left out.
[[nodiscard]] Result<NodeList> read_tree(Bus& bus, const WindowRef& window, const TreeLimits& limits);

// The window's visible controls that match, in depth-first order, with bounds; at most
// query.limit of them, truncated when there were more. States are given by AT-SPI state.
struct StateTest {
  AtspiStateType state;
  bool wanted;
};
[[nodiscard]] Result<NodeList> find_nodes(Bus& bus, const WindowRef& window, const FindQuery& query,
                                          const std::vector<StateTest>& states, const TreeLimits& limits);

}  // namespace agent_desktop::atspi
