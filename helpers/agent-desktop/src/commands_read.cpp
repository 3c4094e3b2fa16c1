// The commands that only read the desktop: permissions, the listings, the accessibility reads
// (find, snapshot), pictures and the clipboard's contents.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "clipboard.h"
#include "context.h"
#include "session.h"
#include "x_capture.h"

namespace agent_desktop {
namespace {

constexpr std::string_view kDefaultSession = "default";

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") || (wayland != nullptr && *wayland != '\0');
}

bool listed_kind(WindowKind kind) { return kind != WindowKind::Dock && kind != WindowKind::Desktop; }

Json window_json(Context& ctx, const ClientWindow& w) {
  Json j = Json::object();
  j["id"] = window_ref(w.id);
  if (w.pid) j["pid"] = *w.pid;
  AppIdentity app = ctx.identify(w);
  j["app_name"] = app.name;
  if (app.bundle_id) j["bundle_id"] = *app.bundle_id;
  j["title"] = w.title;
  j["visible"] = w.visible();
  j["is_focused"] = w.focused;
  j["bounds"] = rect_json(w.bounds);
  return j;
}

Result<std::chrono::steady_clock::time_point> search_deadline(Context& ctx, const ParsedArgs& args) {
  auto deadline = ctx.deadline();
  if (auto t = args.value("--timeout-ms")) {
    auto ms = parse_whole(*t, "time limit (--timeout-ms)", 1, 600000);
    if (!ms) return std::unexpected(ms.error());
    deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(*ms));
  }
  return deadline;
}

Result<std::string> session_name(const ParsedArgs& args) {
  return parse_session_name(args.value("--session").value_or(std::string(kDefaultSession)));
}

WindowFacts facts_of(const ClientWindow& w) { return WindowFacts{w.id, w.pid, w.title, w.bounds}; }

// When a read of a window hands back what it has: a quarter of the time left goes to giving the
// nodes refs and writing the reply, which for thousands of nodes takes a while on a loaded machine.
std::chrono::steady_clock::time_point read_deadline(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  return deadline <= now ? deadline : deadline - (deadline - now) / 4;
}

// Where a read's controls were met: their window, in this run of the X server and of the bus.
RefTarget read_in(Context& ctx, const ClientWindow& window, Accessibility& a11y) {
  RefTarget place;
  place.window = window_ref(window.id);
  if (auto x = ctx.display()) place.x_run = (*x)->server_run();
  place.bus_run = a11y.bus_run();
  return place;
}

// Gives refs to the nodes that are controls, through the session; the refs in node order.
Result<std::vector<std::optional<std::string>>> give_refs(const std::string& session_name, const RefTarget& place,
                                                          const std::vector<NodeInfo>& nodes,
                                                          const std::function<bool(const NodeInfo&)>& wanted) {
  auto session = Session::open(session_name);
  if (!session) return std::unexpected(session.error());
  std::vector<RefTarget> targets;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!wanted(nodes[i]) || nodes[i].bus.empty() || nodes[i].path.empty()) continue;
    RefTarget t = place;
    t.bus = nodes[i].bus;
    t.path = nodes[i].path;
    t.role = nodes[i].role;
    t.index_path = nodes[i].index_path;
    targets.push_back(std::move(t));
    which.push_back(i);
  }
  auto refs = session->assign(targets, unix_millis_now());
  if (!refs) return std::unexpected(refs.error());
  std::vector<std::optional<std::string>> out(nodes.size());
  for (std::size_t k = 0; k < which.size(); ++k) out[which[k]] = (*refs)[k];
  return out;
}

}  // namespace

Result<Json> cmd_permissions(Context& ctx, std::span<const std::string> raw) {
  auto args = parse_command_args("permissions", raw, {}, 0, 0);
  if (!args) return std::unexpected(args.error());
  Json data = Json::object();
  auto state = [](std::string_view s, const std::string& message) {
    Json j = Json::object();
    j["state"] = s;
    if (!message.empty()) j["message"] = message;
    return j;
  };
  if (wayland_session()) {
    const std::string why = "This is a Wayland session; this helper reads and drives X11 sessions only.";
    data["accessibility"] = state("unsupported", why);
    data["screen_recording"] = state("unsupported", why);
    return data;
  }
  auto x = ctx.display();
  if (!x) {
    data["accessibility"] = state("unavailable", x.error().message);
    data["screen_recording"] = state("unavailable", x.error().message);
    return data;
  }
  data["screen_recording"] = state("granted", "");
  auto in = ctx.input();
  if (!in) {
    data["accessibility"] = state("unavailable", in.error().message);
    return data;
  }
  data["accessibility"] = state("granted", "");
  // Reading controls needs the accessibility bus as well; without it pictures and input still work.
  auto tree = ctx.accessibility();
  data["accessibility_tree"] = tree ? state("available", "") : state("unavailable", tree.error().message);
  const char* display = std::getenv("DISPLAY");
  data["display"] = display != nullptr ? display : "";
  return data;
}

Result<Json> cmd_list_windows(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--app"}, {"--timeout-ms"}};
  auto args = parse_command_args("list-windows", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  if (auto d = search_deadline(ctx, *args); !d) return std::unexpected(d.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  auto app = args->value("--app");
  Json out = Json::array();
  for (const auto& window : (*w)->list()) {
    if (!listed_kind(window.kind)) continue;
    if (app && !ctx.is_app(window, *app)) continue;
    out.push_back(window_json(ctx, window));
  }
  return out;
}

Result<Json> cmd_list_apps(Context& ctx, std::span<const std::string> raw) {
  auto args = parse_command_args("list-apps", raw, {}, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  struct App {
    Json json;
    bool regular = false;
    bool shown = false;
  };
  std::vector<App> apps;
  std::map<std::string, std::size_t> index;
  for (const auto& window : (*w)->list()) {
    std::string key = window.pid ? "pid " + std::to_string(*window.pid) : "class " + window.res_class;
    auto it = index.find(key);
    if (it == index.end()) {
      AppIdentity id = ctx.identify(window);
      App a;
      a.json = Json::object();
      if (window.pid) a.json["pid"] = *window.pid;
      a.json["name"] = id.name;
      if (id.bundle_id) a.json["bundle_id"] = *id.bundle_id;
      a.json["windows"] = 0;
      a.json["is_active"] = false;
      it = index.emplace(key, apps.size()).first;
      apps.push_back(std::move(a));
    }
    App& a = apps[it->second];
    a.json["windows"] = a.json["windows"].get<int>() + 1;
    if (window.focused) a.json["is_active"] = true;
    if (window.kind == WindowKind::Normal || window.kind == WindowKind::Dialog) a.regular = true;
    if (listed_kind(window.kind)) a.shown = true;
  }
  Json list = Json::array();
  for (auto& a : apps) {
    // Like the Mac's activation policy: programs with ordinary windows, those with only tool
    // windows, and those that only draw the desktop or its panels.
    a.json["presentation"] = a.regular ? "regular" : a.shown ? "accessory" : "background";
    list.push_back(std::move(a.json));
  }
  Json data = Json::object();
  data["apps"] = std::move(list);
  return data;
}

Result<Json> cmd_list_displays(Context& ctx, std::span<const std::string> raw) {
  auto args = parse_command_args("list-displays", raw, {}, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  Json out = Json::array();
  int i = 0;
  for (const auto& m : (*w)->monitors()) {
    Json j = Json::object();
    j["id"] = i++;
    j["name"] = m.name;
    j["is_primary"] = m.primary;
    j["bounds"] = rect_json(m.bounds);
    j["scale"] = 1;
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> cmd_find(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--window-id"}, {"--state", true, true}, {"--role"},   {"--name"},
                              {"--limit"},     {"--timeout-ms"},        {"--session"}};
  auto args = parse_command_args("find", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto window_arg = args->value("--window-id");
  if (!window_arg) return fail(code::kBadArgs, "\"find\" needs --window-id with the window to search.");
  FindQuery query;
  for (const auto& s : args->values("--state")) {
    auto eq = s.find('=');
    std::string name = s.substr(0, eq);
    std::string value = eq == std::string::npos ? "true" : s.substr(eq + 1);
    if (value != "true" && value != "false")
      return fail(code::kBadArgs, "The state \"" + s.substr(0, 60) + "\" isn't written as name=true or name=false.");
    query.states.emplace_back(name, value == "true");
  }
  if (auto r = args->value("--role")) query.role = *r;
  if (auto n = args->value("--name")) query.name = *n;
  if (auto l = args->value("--limit")) {
    auto limit = parse_whole(*l, "limit", 1, 1000);
    if (!limit) return std::unexpected(limit.error());
    query.limit = static_cast<std::size_t>(*limit);
  }
  auto deadline = search_deadline(ctx, *args);
  if (!deadline) return std::unexpected(deadline.error());
  auto session = session_name(*args);
  if (!session) return std::unexpected(session.error());
  auto window = ctx.window(*window_arg);
  if (!window) return std::unexpected(window.error());
  auto a11y = ctx.accessibility();
  if (!a11y) return std::unexpected(a11y.error());
  auto handle = (*a11y)->window(facts_of(*window), *deadline);
  if (!handle) return std::unexpected(handle.error());
  TreeLimits limits;
  limits.deadline = read_deadline(*deadline);
  auto found = (*a11y)->find(*handle, query, limits);
  if (!found) return std::unexpected(found.error());
  auto refs = give_refs(*session, read_in(ctx, *window, **a11y), found->nodes, [](const NodeInfo&) { return true; });
  if (!refs) return std::unexpected(refs.error());
  Json matches = Json::array();
  for (std::size_t i = 0; i < found->nodes.size(); ++i) {
    const NodeInfo& n = found->nodes[i];
    Json m = Json::object();
    m["ref_id"] = (*refs)[i].value_or("");
    m["role"] = n.role;
    if (n.subrole) m["subrole"] = *n.subrole;
    if (n.type) m["type"] = *n.type;
    m["name"] = n.name;
    m["description"] = n.description;
    m["native_id"] = n.native_id;
    m["bounds"] = n.bounds ? rect_json(*n.bounds) : Json(nullptr);
    m["states"] = n.states;
    m["window_id"] = window_ref(window->id);
    matches.push_back(std::move(m));
  }
  Json data = Json::object();
  data["matches"] = std::move(matches);
  data["truncated"] = found->truncated;
  return data;
}

Result<Json> cmd_snapshot(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--window-id"}, {"--session"}, {"--max-nodes"}, {"--timeout-ms"}};
  auto args = parse_command_args("snapshot", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto window_arg = args->value("--window-id");
  if (!window_arg) return fail(code::kBadArgs, "\"snapshot\" needs --window-id with the window to read.");
  TreeLimits limits;
  if (auto m = args->value("--max-nodes")) {
    auto max = parse_whole(*m, "node limit (--max-nodes)", 1, static_cast<std::int64_t>(kMaxTreeNodes));
    if (!max) return std::unexpected(max.error());
    limits.max_nodes = static_cast<std::size_t>(*max);
  }
  auto deadline = search_deadline(ctx, *args);
  if (!deadline) return std::unexpected(deadline.error());
  auto session = session_name(*args);
  if (!session) return std::unexpected(session.error());
  auto window = ctx.window(*window_arg);
  if (!window) return std::unexpected(window.error());
  auto a11y = ctx.accessibility();
  if (!a11y) return std::unexpected(a11y.error());
  auto handle = (*a11y)->window(facts_of(*window), *deadline);
  if (!handle) return std::unexpected(handle.error());
  limits.deadline = read_deadline(*deadline);
  auto tree = (*a11y)->tree(*handle, limits);
  if (!tree) return std::unexpected(tree.error());
  const auto& nodes = tree->nodes;
  auto refs = give_refs(*session, read_in(ctx, *window, **a11y), nodes, [](const NodeInfo& n) { return n.control; });
  if (!refs) return std::unexpected(refs.error());

  std::vector<std::vector<std::size_t>> children(nodes.size());
  for (std::size_t i = 1; i < nodes.size(); ++i)
    if (nodes[i].parent >= 0) children[static_cast<std::size_t>(nodes[i].parent)].push_back(i);
  std::function<Json(std::size_t)> build = [&](std::size_t i) {
    const NodeInfo& n = nodes[i];
    Json j = Json::object();
    if ((*refs)[i]) j["ref_id"] = *(*refs)[i];
    j["role"] = n.role;
    if (n.subrole) j["subrole"] = *n.subrole;
    if (!n.name.empty()) j["name"] = n.name;
    if (!n.description.empty()) j["description"] = n.description;
    if (!n.value.is_null()) j["value"] = n.value;
    if (!n.actions.empty()) j["available_actions"] = n.actions;
    j["states"] = n.states;
    if (!children[i].empty()) {
      Json kids = Json::array();
      for (std::size_t c : children[i]) kids.push_back(build(c));
      j["children"] = std::move(kids);
    }
    return j;
  };
  Json data = Json::object();
  AppIdentity app = ctx.identify(*window);
  data["app"] = app.name;
  Json w = Json::object();
  w["id"] = window_ref(window->id);
  w["title"] = window->title;
  w["bounds"] = rect_json(window->bounds);
  data["window"] = std::move(w);
  data["tree"] = nodes.empty() ? Json(nullptr) : build(0);
  data["node_count"] = nodes.size();
  data["truncated"] = tree->truncated;
  return data;
}

Result<Json> cmd_screenshot(Context& ctx, std::span<const std::string> raw) {
  const OptionSpec specs[] = {{"--screen"}, {"--window-id"}};
  auto args = parse_command_args("screenshot", raw, specs, 1, 1);
  if (!args) return std::unexpected(args.error());
  if (args->has("--screen") && args->has("--window-id"))
    return fail(code::kBadArgs, "Give either --screen or --window-id, not both.");
  const std::string& path = args->positional.front();
  if (path.empty()) return fail(code::kBadArgs, "\"screenshot\" needs the path of the picture file to write.");
  auto w = ctx.windows();
  if (!w) return std::unexpected(w.error());
  Rect area = (*w)->screen_bounds();
  if (auto s = args->value("--screen")) {
    auto monitors = (*w)->monitors();
    auto n = parse_whole(*s, "screen number", 0, 63);
    if (!n) return std::unexpected(n.error());
    if (static_cast<std::size_t>(*n) >= monitors.size())
      return fail(code::kBadArgs,
                  "There is no screen " + *s + "; this computer has " + std::to_string(monitors.size()) + ".",
                  "List the displays to see their numbers.");
    area = monitors[static_cast<std::size_t>(*n)].bounds;
  } else if (auto id = args->value("--window-id")) {
    auto window = ctx.window(*id);
    if (!window) return std::unexpected(window.error());
    if (!window->visible())
      return fail(code::kWindowHidden, "The window " + *id + " isn't showing, so it can't be pictured.",
                  "Bring it to the front first.");
    area = window->bounds;
  }
  auto x = ctx.display();
  if (!x) return std::unexpected(x.error());
  auto image = capture(**x, area);
  if (!image) return std::unexpected(image.error());
  if (auto written = write_png(path, *image); !written) return std::unexpected(written.error());
  Json data = Json::object();
  data["path"] = path;
  data["width"] = image->width;
  data["height"] = image->height;
  data["x"] = area.x;
  data["y"] = area.y;
  return data;
}

Result<Json> cmd_clipboard_get(Context& ctx, std::span<const std::string> raw) {
  // --timeout-ms is the run's own limit, which the run's deadline already follows.
  const OptionSpec specs[] = {{"--format"}, {"--out"}, {"--timeout-ms"}};
  auto args = parse_command_args("clipboard-get", raw, specs, 0, 0);
  if (!args) return std::unexpected(args.error());
  auto format = args->value("--format");
  if (format && *format != "auto" && *format != "text")
    return fail(code::kBadArgs, "The clipboard format \"" + format->substr(0, 40) + "\" isn't one of auto and text.");
  auto x = ctx.display();
  if (!x) return std::unexpected(x.error());
  if (auto out = args->value("--out")) {
    if (out->empty()) return fail(code::kBadArgs, "--out needs the path of a file to write.");
    if (format == std::optional<std::string>("text")) return clipboard_text(**x, ctx.deadline());
    return clipboard_save(**x, *out, ctx.deadline());
  }
  if (format == std::optional<std::string>("auto"))
    return fail(code::kBadArgs, "--format auto needs --out with the file to write what the clipboard holds.");
  return clipboard_text(**x, ctx.deadline());
}

}  // namespace agent_desktop
