#include "glib/atspi_reader.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <queue>
#include <set>

#include "cli.h"
#include "glib/atspi_node.h"

namespace agent_desktop::atspi {
namespace {

constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";

bool null_ref(const ObjectRef& r) { return r.bus.empty() || r.path == kNullPath; }

// ---- The walk ---------------------------------------------------------------------------------

// Tree: the window's visible nodes, all they show. Find: the window's visible nodes that match a
// query. Object: one object alone, all it shows, with bounds.
enum class Mode { Tree, Find, Object };

class Walker {
 public:
  Walker(Bus& bus, const Placed& root, const TreeLimits& limits, Mode mode)
      : bus_(bus), limits_(limits), mode_(mode), kept_(Order{&nodes_}), matches_(Order{&nodes_}) {
    cap_ = std::max<std::size_t>(limits.max_nodes, 1);
    // A walk that asks more of what it found (a find's actions and bounds) leaves itself time to.
    const auto left = std::max(limits.deadline - Clock::now(), Clock::duration::zero());
    walk_until_ = mode == Mode::Tree ? limits.deadline : limits.deadline - left / 8;
    Node n;
    n.ref = root.object;
    n.path = root.index_path;
    nodes_.push_back(std::move(n));
    queue_.push(Work{node(0).path, 0, Kind::Basics, 0});
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() { bus_.forget(); }

  void set_query(const FindQuery& query, std::vector<StateTest> states) {
    query_ = query;
    states_ = std::move(states);
    if (query.name) name_lower_ = ascii_lower(*query.name);
    focus_search_ = std::any_of(states_.begin(), states_.end(),
                                [](const StateTest& t) { return t.state == ATSPI_STATE_FOCUSED && t.wanted; });
  }

  // Walks until the stop point or the deadline; false when the program stopped answering.
  bool run() {
    while (true) {
      while (bus_.in_flight() < kWalkInFlight && !queue_.empty()) {
        Work w = queue_.top();
        queue_.pop();
        if (beyond(w.key)) {
          cut(std::move(w.key));
          continue;
        }
        issue(w);
      }
      if (queue_.empty() && bus_.in_flight() == 0) break;
      if (bus_.wait(walk_until_) == Waited::Deadline) {
        cut_unfinished();
        break;
      }
    }
    bus_.forget();
    return !bus_.no_reply(nodes_.empty() ? std::string() : nodes_[0].ref.bus);
  }

  // Tree: the kept nodes in depth-first order, with their parents' positions.
  NodeList tree() {
    NodeList out;
    out.truncated = truncated_;
    std::vector<std::pair<int, int>> stack{{0, -1}};
    while (!stack.empty()) {
      auto [id, parent] = stack.back();
      stack.pop_back();
      Node& n = node(id);
      if (!n.kept || n.cut || !n.done) {
        if (n.kept && !n.cut) out.truncated = true;  // the deadline came first
        continue;
      }
      NodeInfo info = info_of(n);
      info.parent = parent;
      const int me = static_cast<int>(out.nodes.size());
      out.nodes.push_back(std::move(info));
      for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
        if (*it >= 0) stack.emplace_back(*it, me);
    }
    return out;
  }

  // Find: the first query.limit matches in depth-first order, with their actions and bounds.
  NodeList matches() {
    std::vector<int> ids(matches_.begin(), matches_.end());
    const bool more = ids.size() > query_.limit;
    if (more) ids.resize(query_.limit);
    NodeList out = with_bounds(ids);
    out.truncated = out.truncated || more || cut_short();
    return out;
  }

  // Object: the object as read, with bounds; none when not a single answer came for it.
  std::optional<NodeInfo> object() {
    if (!node(0).done) return std::nullopt;
    NodeList out = with_bounds({0});
    return std::move(out.nodes.front());
  }

 private:
  enum class Kind { Basics, Details, ChildAt };

  struct Node {
    ObjectRef ref;
    std::vector<int> path;  // child indexes from the application's root
    int depth = 0;
    NodeFacts facts;
    int child_count = 0;
    std::string accessible_id;
    std::vector<int> children;  // node ids by child index; -1 where none was read
    int waiting = 0;            // answers still to come for the step under way
    bool done = false;          // every answer the walk wants of it has come
    bool kept = false;          // visible (or a root): it belongs in the answer
    bool cut = false;           // past where the walk stops
  };

  // Depth-first order of nodes (by their child index paths).
  struct Order {
    const std::vector<Node>* nodes;
    bool operator()(int a, int b) const {
      return (*nodes)[static_cast<std::size_t>(a)].path < (*nodes)[static_cast<std::size_t>(b)].path;
    }
  };

  struct Work {
    std::vector<int> key;  // where the work lies in the order of the answer
    int node;
    Kind kind;
    int index;  // ChildAt: the child's index
  };
  struct Later {
    bool operator()(const Work& a, const Work& b) const {
      if (a.key != b.key) return a.key > b.key;
      return a.kind > b.kind;
    }
  };

  Node& node(int id) { return nodes_[static_cast<std::size_t>(id)]; }
  const Node& node(int id) const { return nodes_[static_cast<std::size_t>(id)]; }

  NodeInfo info_of(Node& n) {
    std::erase(n.facts.actions, std::string());
    NodeInfo info = node_info(std::move(n.facts));
    info.bus = n.ref.bus;
    info.path = n.ref.path;
    info.index_path = n.path;
    return info;
  }

  // The nodes with their bounds; truncated when the bounds didn't all come in time.
  NodeList with_bounds(const std::vector<int>& ids) {
    NodeList out;
    std::vector<std::optional<Rect>> bounds(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A find's walk didn't ask for actions. An object without the interface answers with an error.
      if (mode_ == Mode::Find) ask_actions(ids[i], &Walker::nothing);
      bus_.call(node(ids[i]).ref, kComponent, "GetExtents", {uint_arg(ATSPI_COORD_TYPE_SCREEN)},
                [&bounds, i](const Reply& r) { bounds[i] = r.rect(); });
    }
    out.truncated = !bus_.finish(limits_.deadline);
    bus_.forget();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Node& n = node(ids[i]);
      std::string native_id = n.accessible_id.empty() ? n.ref.path : n.accessible_id;
      NodeInfo info = info_of(n);
      info.bounds = bounds[i];
      info.native_id = std::move(native_id);
      out.nodes.push_back(std::move(info));
    }
    return out;
  }

  // The actions' names (not GetActions: it gives the names translated), as part of a step.
  void ask_actions(int id, void (Walker::*then)(int)) {
    ++node(id).waiting;
    bus_.get_property(node(id).ref, kAction, "NActions", on(id, then, [this, id, then](Node& m, const Reply& r) {
      const auto count = std::clamp<std::int64_t>(r.value(0).number.value_or(0), 0, kMaxActions);
      m.facts.actions.assign(static_cast<std::size_t>(count), std::string());
      m.waiting += static_cast<int>(count);
      for (int i = 0; i < static_cast<int>(count); ++i)
        bus_.call(m.ref, kAction, "GetName", {int_arg(i)}, on(id, then, [i](Node& k, const Reply& name) {
          k.facts.actions[static_cast<std::size_t>(i)] = name.text(kMaxActionBytes).value_or("");
        }));
    }));
  }
  void nothing(int) {}

  // Whether the place lies past the stop point: after the last node the budget keeps, or after
  // the match that shows there are more than asked for.
  bool beyond(const std::vector<int>& key) const {
    if (!kept_.empty() && kept_.size() >= cap_ && key > node(*kept_.rbegin()).path) return true;
    return mode_ == Mode::Find && matches_.size() > query_.limit && key > node(*matches_.rbegin()).path;
  }

  void issue(const Work& w) {
    switch (w.kind) {
      case Kind::Basics:
        return basics(w.node);
      case Kind::Details:
        return details(w.node);
      case Kind::ChildAt:
        fetching_.insert(w.key);
        bus_.call(node(w.node).ref, kAccessible, "GetChildAtIndex", {int_arg(w.index)},
                  [this, parent = w.node, i = w.index, key = w.key](const Reply& r) {
                    fetching_.erase(key);
                    if (auto c = r.object()) add_child(parent, i, std::move(*c));
                  });
        return;
    }
  }

  // A handler that reads one answer of the node's step and ends the step after its last answer.
  template <class Read>
  Handler on(int id, void (Walker::*then)(int), Read read) {
    return [this, id, then, read = std::move(read)](const Reply& r) {
      read(node(id), r);
      if (--node(id).waiting == 0) (this->*then)(id);
    };
  }

  void basics(int id) {
    Node& n = node(id);
    const auto then = &Walker::after_basics;
    n.waiting = mode_ == Mode::Find ? 3 : 4;
    bus_.call(n.ref, kProperties, "GetAll", {text_arg(kAccessible)}, on(id, then, [this, id](Node& m, const Reply& r) {
      auto props = r.properties(kMaxNameBytes);
      // A program that doesn't give them all at once is asked one at a time.
      if (!props.contains("ChildCount")) return properties_one_by_one(id);
      auto text = [&](const char* key) {
        auto it = props.find(key);
        return it != props.end() && it->second.text ? *it->second.text : std::string();
      };
      m.facts.name = text("Name");
      m.facts.description = text("Description");
      m.accessible_id = text("AccessibleId");
      if (auto it = props.find("ChildCount"); it != props.end() && it->second.number)
        m.child_count = static_cast<int>(std::clamp<std::int64_t>(*it->second.number, 0, 1 << 30));
    }));
    bus_.call(n.ref, kAccessible, "GetRole", {}, on(id, then, [](Node& m, const Reply& r) {
      auto role = r.uint32();
      m.facts.role = role && *role < ATSPI_ROLE_LAST_DEFINED ? static_cast<AtspiRole>(*role) : ATSPI_ROLE_UNKNOWN;
    }));
    bus_.call(n.ref, kAccessible, "GetState", {}, on(id, then, [](Node& m, const Reply& r) {
      if (auto bits = r.bits()) m.facts.states = states_of_bits(*bits);
    }));
    // A find needs no interfaces before a node matches.
    if (mode_ != Mode::Find)
      bus_.call(n.ref, kAccessible, "GetInterfaces", {}, on(id, then, [](Node& m, const Reply& r) {
        for (const auto& name : r.texts(64)) m.facts.interfaces |= interface_flag(name);
      }));
  }

  // For a program that doesn't answer GetAll: the properties asked one at a time.
  void properties_one_by_one(int id) {
    const auto then = &Walker::after_basics;
    node(id).waiting += 3;
    bus_.get_property(node(id).ref, kAccessible, "Name", on(id, then, [](Node& m, const Reply& r) {
      m.facts.name = r.value(kMaxNameBytes).text.value_or("");
    }));
    bus_.get_property(node(id).ref, kAccessible, "Description", on(id, then, [](Node& m, const Reply& r) {
      m.facts.description = r.value(kMaxNameBytes).text.value_or("");
    }));
    bus_.get_property(node(id).ref, kAccessible, "ChildCount", on(id, then, [](Node& m, const Reply& r) {
      m.child_count = static_cast<int>(std::clamp<std::int64_t>(r.value(0).number.value_or(0), 0, 1 << 30));
    }));
  }

  void after_basics(int id) {
    Node& n = node(id);
    if (n.depth > 0 && (!has(n.facts.states, ATSPI_STATE_VISIBLE) || has(n.facts.states, ATSPI_STATE_DEFUNCT))) return;
    keep(id);
    if (focus_search_ && has(n.facts.states, ATSPI_STATE_FOCUSED)) focused_.push_back(n.path);
    if (n.cut) return;
    queue_.push(Work{n.path, id, Kind::Details, 0});
  }

  void keep(int id) {
    Node& n = node(id);
    n.kept = true;
    text_bytes_ += n.facts.name.size() + n.facts.description.size();
    kept_.insert(id);
    check_text_budget();
    while (kept_.size() > cap_) {
      auto last = std::prev(kept_.end());
      node(*last).cut = true;
      cut(node(*last).path);
      matches_.erase(*last);
      kept_.erase(last);
    }
  }

  // All of a tree's texts together stay within kMaxTreeTextBytes: past it, nothing later is kept.
  void check_text_budget() {
    if (text_bytes_ <= kMaxTreeTextBytes || cap_ <= kept_.size()) return;
    cap_ = std::max<std::size_t>(kept_.size(), 1);
    truncated_ = true;
  }

  void details(int id) {
    Node& n = node(id);
    const auto then = &Walker::after_details;
    n.waiting = 1;  // held until every call of the step is sent
    if (is_text_role(n.facts.role)) {
      ++n.waiting;
      bus_.call(n.ref, kAccessible, "GetAttributes", {},
                on(id, then, [](Node& m, const Reply& r) { take_attributes(m.facts, r.text_map(64)); }));
    }
    if (mode_ != Mode::Find && (n.facts.interfaces & kHasAction) != 0) ask_actions(id, then);
    // A text role's value waits for its attributes: a secret field's is never read.
    if (mode_ != Mode::Find && !is_text_role(n.facts.role) && value_source(n.facts) == ValueSource::Number) {
      ++n.waiting;
      bus_.get_property(n.ref, kValue, "CurrentValue", on(id, then, [](Node& m, const Reply& r) {
        auto v = r.value(64);
        if (v.real && std::isfinite(*v.real)) m.facts.value = *v.real;
      }));
    }
    if (mode_ != Mode::Object) children(id);
    if (--node(id).waiting == 0) after_details(id);
  }

  void children(int id) {
    Node& n = node(id);
    if (n.child_count <= 0) return;
    if (n.depth >= limits_.max_depth) {
      cut(child_key(id, 0));
      return;
    }
    const int count = std::min(n.child_count, kMaxChildren);
    if (n.child_count > kMaxChildren) cut(child_key(id, kMaxChildren));
    n.children.assign(static_cast<std::size_t>(count), -1);
    // A big container's children come one at a time: the walk takes only those its budget and its
    // time allow, and the program answers between them. The whole list in one call may cost a
    // toolkit minutes, during which it answers nothing, and it goes on building the list long
    // after the walk has stopped waiting for it.
    if (count > kBulkChildren) {
      for (int i = 0; i < count; ++i) queue_.push(Work{child_key(id, i), id, Kind::ChildAt, i});
      return;
    }
    ++n.waiting;
    bus_.call(n.ref, kAccessible, "GetChildren", {}, on(id, &Walker::after_details, [this, id](Node&, const Reply& r) {
      auto list = r.objects(static_cast<std::size_t>(kMaxChildren));
      for (std::size_t i = 0; i < list.size(); ++i) add_child(id, static_cast<int>(i), std::move(list[i]));
    }));
  }

  std::vector<int> child_key(int parent, int index) const {
    auto key = node(parent).path;
    key.push_back(index);
    return key;
  }

  void add_child(int parent, int index, ObjectRef ref) {
    if (null_ref(ref) || node(parent).cut || index < 0 || index >= kMaxChildren) return;
    auto& slots = node(parent).children;
    if (static_cast<std::size_t>(index) >= slots.size()) slots.resize(static_cast<std::size_t>(index) + 1, -1);
    Node c;
    c.ref = std::move(ref);
    c.path = child_key(parent, index);
    c.depth = node(parent).depth + 1;
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(std::move(c));
    node(parent).children[static_cast<std::size_t>(index)] = id;
    queue_.push(Work{node(id).path, id, Kind::Basics, 0});
  }

  void after_details(int id) {
    Node& n = node(id);
    if (n.cut) return;
    if (mode_ == Mode::Find) {
      n.done = true;
      if (matches(n)) {
        matches_.insert(id);
        while (matches_.size() > query_.limit + 1) matches_.erase(std::prev(matches_.end()));
      }
      return;
    }
    if (value_source(n.facts) != ValueSource::Text) {
      n.done = true;
      return;
    }
    bus_.call(n.ref, kText, "GetText", {int_arg(0), int_arg(kMaxTextChars)}, [this, id](const Reply& r) {
      Node& m = node(id);
      m.done = true;
      if (auto text = r.text(static_cast<std::size_t>(kMaxTextChars) * 4)) {
        text_bytes_ += text->size();
        m.facts.value = std::move(*text);
        check_text_budget();
      }
    });
  }

  // Something at this place (and after it, below the same parent) goes unread.
  void cut(std::vector<int> key) {
    truncated_ = true;
    if (focus_search_) cuts_.push_back(std::move(key));
  }

  // The deadline came: what was still to be asked, and what was asked and not yet answered, goes
  // unread.
  void cut_unfinished() {
    truncated_ = true;
    if (!focus_search_) return;
    for (; !queue_.empty(); queue_.pop()) cuts_.push_back(queue_.top().key);
    cuts_.insert(cuts_.end(), fetching_.begin(), fetching_.end());
    for (const Node& n : nodes_)
      if (n.waiting > 0) cuts_.push_back(n.path);
  }

  // Whether what went unread might hold a match. The keyboard focus is on one control at a time,
  // and on what that control holds (a web view and the field in it): once the walk has met the
  // focused control, only what went unread within it might hold another. A window whose focused
  // controls lie apart breaks that rule, and then all that went unread counts.
  bool cut_short() const {
    if (focused_.empty()) return truncated_;
    const auto& first = *std::min_element(focused_.begin(), focused_.end());
    auto within = [&first](const std::vector<int>& key) {
      return key.size() >= first.size() && std::equal(first.begin(), first.end(), key.begin());
    };
    if (!std::all_of(focused_.begin(), focused_.end(), within)) return truncated_;
    return std::any_of(cuts_.begin(), cuts_.end(), within);
  }

  bool matches(const Node& n) const {
    for (const auto& t : states_)
      if (has(n.facts.states, t.state) != t.wanted) return false;
    if (query_.name && ascii_lower(n.facts.name).find(name_lower_) == std::string::npos) return false;
    return !query_.role || ax_role_of(n.facts).role == *query_.role;
  }

  Bus& bus_;
  TreeLimits limits_;
  Clock::time_point walk_until_;
  Mode mode_;
  std::vector<Node> nodes_;
  std::priority_queue<Work, std::vector<Work>, Later> queue_;
  std::set<int, Order> kept_;
  std::set<int, Order> matches_;
  std::size_t cap_ = 1;
  std::size_t text_bytes_ = 0;
  bool truncated_ = false;
  FindQuery query_;
  std::vector<StateTest> states_;
  std::string name_lower_;
  // A search for the focused control: where the walk met focused controls, and where it left
  // something unread (cut() above).
  bool focus_search_ = false;
  std::vector<std::vector<int>> focused_;
  std::vector<std::vector<int>> cuts_;
  std::set<std::vector<int>> fetching_;  // the children asked for and not yet given
};

}  // namespace

Failure not_responding() {
  return Failure{std::string(code::kNotResponding),
                 "The window's program isn't answering accessibility requests, so its controls can't be read.",
                 "Wait until it responds again, or use pictures and clicks at points instead."};
}

Result<NodeList> read_tree(Bus& bus, const Placed& window, const TreeLimits& limits) {
  Walker walker(bus, window, limits, Mode::Tree);
  if (!walker.run()) return std::unexpected(not_responding());
  return walker.tree();
}

Result<NodeList> find_nodes(Bus& bus, const Placed& window, const FindQuery& query,
                            const std::vector<StateTest>& states, const TreeLimits& limits) {
  Walker walker(bus, window, limits, Mode::Find);
  walker.set_query(query, states);
  if (!walker.run()) return std::unexpected(not_responding());
  NodeList out = walker.matches();
  if (bus.no_reply(window.object.bus)) return std::unexpected(not_responding());
  return out;
}

// ---- One control ------------------------------------------------------------------------------

Result<NodeInfo> read_object(Bus& bus, const Placed& object, Clock::time_point deadline) {
  TreeLimits limits;
  limits.deadline = deadline;
  Walker walker(bus, object, limits, Mode::Object);
  const bool answers = walker.run();
  auto info = walker.object();
  if (!answers || !info || bus.no_reply(object.object.bus)) return std::unexpected(not_responding());
  return std::move(*info);
}

Failure search_ran_out() {
  return Failure{std::string(code::kTimeout), "The control wasn't found in time.",
                 "Read the window again and use the new refs."};
}

Result<std::optional<Placed>> find_object(Bus& bus, const ObjectRef& target, const std::vector<int>& index_path,
                                          const TreeLimits& limits) {
  // One question at a time, each answer awaited: the search goes only as far as it must. When the
  // time is up with a question pending, the program isn't answering only if it has been silent
  // for longer than a call may take; one that answered just before still answers, and the
  // search merely ran out of time.
  bool unanswered = false;
  bool ran_out = false;
  auto settle = [&] {
    if (!bus.finish(limits.deadline)) {
      if (bus.silent_for(target.bus) >= kCallLimit) unanswered = true;
      else ran_out = true;
    }
    bus.forget();
  };
  auto child_at = [&](const ObjectRef& parent, int index) {
    std::optional<ObjectRef> child;
    bus.call(parent, kAccessible, "GetChildAtIndex", {int_arg(index)}, [&child](const Reply& r) { child = r.object(); });
    settle();
    if (child && null_ref(*child)) child.reset();
    return child;
  };
  auto child_count = [&](const ObjectRef& parent) {
    std::int64_t count = 0;
    bus.get_property(parent, kAccessible, "ChildCount",
                     [&count](const Reply& r) { count = r.value(0).number.value_or(0); });
    settle();
    return static_cast<int>(std::clamp<std::int64_t>(count, 0, kMaxChildren));
  };
  // A program that hasn't answered can't say whether the control is still there.
  auto silent = [&] { return unanswered || bus.no_reply(target.bus); };

  // Where it was.
  const ObjectRef root{target.bus, kRootPath};
  std::optional<ObjectRef> at = root;
  for (int index : index_path)
    if (at) at = child_at(*at, index);
  if (at == target) return Placed{*at, index_path};
  if (silent()) return std::unexpected(not_responding());
  if (ran_out) return std::unexpected(search_ran_out());
  if (root == target) return Placed{root, {}};

  // Anywhere in its application, depth-first, one child at a time, each counted against the
  // budget and the time: a container of thousands is searched only as far as they allow, and
  // the program answers between them.
  struct Level {
    ObjectRef object;
    std::vector<int> path;
    int count = 0;
    int next = 0;  // the child to ask for next
  };
  std::vector<Level> stack;
  stack.push_back(Level{root, {}, child_count(root)});
  std::size_t seen = 1;
  while (!stack.empty() && seen < limits.max_nodes && Clock::now() < limits.deadline && !silent() && !ran_out) {
    Level& level = stack.back();
    if (level.next >= level.count) {
      stack.pop_back();
      continue;
    }
    const int index = level.next++;
    auto child = child_at(level.object, index);
    if (!child) continue;
    ++seen;
    auto path = level.path;
    path.push_back(index);
    if (*child == target) return Placed{std::move(*child), std::move(path)};
    const int count = static_cast<int>(path.size()) < limits.max_depth ? child_count(*child) : 0;
    stack.push_back(Level{std::move(*child), std::move(path), count});
  }
  if (silent()) return std::unexpected(not_responding());
  // Stopped before its program's whole tree was searched: the control may still be there.
  if (ran_out || !stack.empty()) return std::unexpected(search_ran_out());
  return std::optional<Placed>();
}

// ---- Windows ----------------------------------------------------------------------------------

Result<Placed> find_window(Bus& bus, const WindowFacts& facts, Clock::time_point deadline) {
  // Handlers below write to this function's locals: none may be left waiting when it returns.
  // A program still silent at the deadline (busy longer than the search may wait) is not one
  // without a tree: what it would have answered is unknown.
  bool unanswered = false;
  auto settle = [&] {
    if (!bus.finish(deadline)) unanswered = true;
    bus.forget();
  };
  std::vector<ObjectRef> apps;
  bus.call(ObjectRef{kRegistry, kRootPath}, kAccessible, "GetChildren", {},
           [&](const Reply& r) { apps = r.objects(4096); });
  settle();
  std::erase_if(apps, null_ref);
  if (facts.pid) {
    std::vector<bool> same(apps.size(), false);
    for (std::size_t i = 0; i < apps.size(); ++i)
      bus.call(ObjectRef{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", {text_arg(apps[i].bus)}, [&, i](const Reply& r) {
                 auto pid = r.uint32();
                 same[i] = pid && static_cast<long>(*pid) == *facts.pid;
               });
    settle();
    std::vector<ObjectRef> kept;
    for (std::size_t i = 0; i < apps.size(); ++i)
      if (same[i]) kept.push_back(std::move(apps[i]));
    apps = std::move(kept);
  }

  struct Candidate {
    ObjectRef object;
    int index = 0;
    AtspiRole role = ATSPI_ROLE_UNKNOWN;
    std::string name;
    std::optional<Rect> bounds;
  };
  std::vector<std::unique_ptr<Candidate>> windows;
  for (const auto& app : apps)
    bus.call(app, kAccessible, "GetChildren", {}, [&](const Reply& r) {
      auto list = r.objects(static_cast<std::size_t>(kMaxChildren));
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (null_ref(list[j])) continue;
        windows.push_back(std::make_unique<Candidate>());
        Candidate* c = windows.back().get();
        c->object = list[j];
        c->index = static_cast<int>(j);
        bus.call(c->object, kAccessible, "GetRole", {}, [c](const Reply& role) {
          c->role = static_cast<AtspiRole>(role.uint32().value_or(ATSPI_ROLE_UNKNOWN));
        });
        bus.get_property(c->object, kAccessible, "Name",
                         [c](const Reply& name) { c->name = name.value(kMaxNameBytes).text.value_or(""); });
        bus.call(c->object, kComponent, "GetExtents", {uint_arg(ATSPI_COORD_TYPE_SCREEN)},
                 [c](const Reply& rect) { c->bounds = rect.rect(); });
      }
    });
  settle();

  const Candidate* best = nullptr;
  int best_score = 0;
  int best_count = 0;
  std::vector<const Candidate*> lone;  // the window-like children of the app with the window's pid
  for (const auto& w : windows) {
    if (!is_window_role(w->role)) continue;
    int score = 0;
    if (!facts.title.empty() && w->name == facts.title) score += 2;
    if (const auto& r = w->bounds) {
      bool same = std::llabs(r->x - facts.bounds.x) <= 2 && std::llabs(r->y - facts.bounds.y) <= 2 &&
                  std::llabs(r->width - facts.bounds.width) <= 2 && std::llabs(r->height - facts.bounds.height) <= 2;
      if (same)
        score += 4;
      else if (!r->intersect(facts.bounds).empty())
        score += 1;
    }
    if (facts.pid) lone.push_back(w.get());
    if (score > best_score) {
      best = w.get();
      best_score = score;
      best_count = 1;
    } else if (score == best_score && score > 0) {
      ++best_count;
    }
  }
  if (best != nullptr && best_score >= 2 && best_count == 1) return Placed{best->object, {best->index}};
  if (best != nullptr && best_score >= 1 && best_count == 1 && lone.size() == 1)
    return Placed{lone.front()->object, {lone.front()->index}};
  if (bus.no_reply() || unanswered) return std::unexpected(not_responding());
  return fail(code::kWindowNotFound,
              "The window w-" + std::to_string(facts.xid) + " (\"" + facts.title.substr(0, 80) +
                  "\") has no accessibility tree, so its controls can't be read.",
              "Its program may not support accessibility; use pictures and clicks at points instead.");
}

}  // namespace agent_desktop::atspi
