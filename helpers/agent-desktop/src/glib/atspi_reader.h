// Reading windows' accessibility trees over the bus (atspi_bus.h): finding the accessible window
// of an X window, reading its tree, finding controls in it, and finding one control again.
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

// An object and its place: the child indexes from its application's root to it.
struct Placed {
  ObjectRef object;
  std::vector<int> index_path;
};

[[nodiscard]] Failure not_responding();

// The accessible window of an X window: by its program (the pid), its title and its bounds.
[[nodiscard]] Result<Placed> find_window(Bus& bus, const WindowFacts& facts, Clock::time_point deadline);

// The window's tree in depth-first order (parents first), hidden branches left out.
[[nodiscard]] Result<NodeList> read_tree(Bus& bus, const Placed& window, const TreeLimits& limits);

// The window's visible controls that match, in depth-first order, with bounds; at most
// query.limit of them, truncated when there were more or something that might match went unread.
// States are given by AT-SPI state. A search for the focused control counts as unread only what
// lies within the focused control it met, since the focus is in one place.
struct StateTest {
  AtspiStateType state;
  bool wanted;
};
[[nodiscard]] Result<NodeList> find_nodes(Bus& bus, const Placed& window, const FindQuery& query,
                                          const std::vector<StateTest>& states, const TreeLimits& limits);

// A control named by a ref, found again: where its place leads in its application, else anywhere
// in that application, depth-first and one child at a time, as far as the limits allow. None when
// it isn't there (any more); NOT_RESPONDING when its program didn't answer in time.
[[nodiscard]] Result<std::optional<Placed>> find_object(Bus& bus, const ObjectRef& target,
                                                        const std::vector<int>& index_path, const TreeLimits& limits);

// One control as it is now, read as a tree's node is, with its bounds.
[[nodiscard]] Result<NodeInfo> read_object(Bus& bus, const Placed& object, Clock::time_point deadline);

}  // namespace agent_desktop::atspi
