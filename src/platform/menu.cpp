/*
 * Builds menu items through named constructors and checks a whole menu tree before use. validate
 * walks the tree depth first and shares one id set across all submenus, so an id must be unique in
 * the whole tree, not just in its own submenu. It stops at the first problem found.
 */
#include "platform/menu.h"

#include <set>

#include <fmt/format.h>

#include "platform/shortcut.h"

namespace orv::platform {

MenuItem MenuItem::item(std::string id, std::string text, std::optional<std::string> accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  MenuItem m = item(std::move(id), std::move(text));
  m.kind = Kind::Check;
  m.checked = checked;
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::standard(PredefinedItem which, std::string text) {
  MenuItem m;
  m.kind = Kind::Predefined;
  m.predefined = which;
  m.text = std::move(text);
  return m;
}

MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(title);
  m.items = std::move(items);
  return m;
}

namespace {
Result<void> validate(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    // The accelerator is parsed on every kind that carries one, not only on Item and Check.
    if (item.accelerator) {
      auto parsed = parse_accelerator(*item.accelerator);
      if (!parsed) return fail(parsed.error());
    }
    if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) {
      // Only Item and Check need ids. Ids on Predefined, Separator and Submenu entries are neither
      // required nor counted.
      if (item.id.empty()) return fail(fmt::format("menu item \"{}\" has no id", item.text));
      if (!ids.insert(item.id).second) return fail(fmt::format("menu item id {} is used twice", item.id));
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      // The recursion passes the same id set, so an id repeated in two submenus is still reported
      // as used twice.
      if (auto r = validate(item.items, ids); !r) return r;
    }
  }
  return {};
}
}  // namespace

Result<void> validate_menu(const std::vector<MenuItem>& items) {
  std::set<std::string> ids;
  return validate(items, ids);
}

}  // namespace orv::platform
