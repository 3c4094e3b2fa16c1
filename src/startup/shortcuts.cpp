/*
 * Registers the two global shortcuts, each with a lambda that holds the application by reference
 * and passes every state it gets to that shortcut's handler. A failed registration is logged and
 * skipped, so startup goes on without that shortcut.
 */
#include "startup/shortcuts.h"

#include <fmt/format.h>

#include "orv/log.h"
#include "shell/log_targets.h"
#include "shell/notify.h"
#include "shell/quick_ask.h"
#include "voice/controller.h"

namespace orv::app {

void register_quick_ask_shortcut(platform::App& app) {
  auto registered = app.shortcuts().register_shortcut(
      std::string(kQuickAskAccelerator), [&app](platform::ShortcutState state) { on_quick_ask_shortcut(app, state); });
  if (registered) return;
  log_warn(kLogApp, "quick ask shortcut: {}", registered.error());
  // Only quick ask tells the person, and the message names the other place it can be opened from.
  notify(app, std::string(kQuickAskShortcutTakenTitle),
         fmt::format("{} is used by another app. Open Quick ask from the {} icon instead.", kQuickAskKeysText,
                     kQuickAskElsewhereText));
}

void register_talk_shortcut(platform::App& app) {
  auto registered = app.shortcuts().register_shortcut(
      std::string(kTalkAccelerator), [&app](platform::ShortcutState state) { voice::on_talk_shortcut(app, state); });
  if (!registered) log_warn(kLogApp, "talk shortcut: {}", registered.error());
}

}  // namespace orv::app
