/*
 * Connects the update facility to the application: reads its settings from the app config, builds
 * an UpdateContext, and runs checks and installs as background tasks. Periodic checks reschedule
 * themselves after each run through a timer set to kUpdateCheckInterval. A found update becomes a
 * question dialog whose first button starts an install on a long task. A successful install runs
 * the quit stop sequence and then requests a restart. The context reaches the task runner through
 * lock(), so once the tasks are gone, scheduling and installs stop silently.
 */
#include "updater/updater.h"

#include <algorithm>

#include <fmt/format.h>

#include "orv/log.h"
#include "orv/unicode_text.h"
#include "shell/background_tasks.h"
#include "shell/context_state.h"
#include "shell/log_targets.h"
#include "shell/quit.h"

namespace orv::app {

std::optional<platform::UpdaterConfig> updater_config(const AppConfig& config, std::string_view running_version) {
  const auto* entry = config.facility("updater");
  // No entry, a non-object, or a missing, non-string or blank pubkey leaves updates unset, which
  // checks report as not set up.
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  auto key = entry->find("pubkey");
  if (key == entry->end() || !key->is_string() || is_blank(key->get_ref<const std::string&>())) return std::nullopt;

  platform::UpdaterConfig updater;
  updater.pubkey = key->get<std::string>();
  // Endpoints that are not strings are skipped; the list may end up empty.
  if (auto endpoints = entry->find("endpoints"); endpoints != entry->end() && endpoints->is_array())
    for (const auto& endpoint : *endpoints)
      if (endpoint.is_string()) updater.endpoints.push_back(endpoint.get<std::string>());
  updater.current_version = std::string(running_version);
  updater.target = std::string(kUpdateTarget);
  updater.arch = std::string(kUpdateArch);
  return updater;
}

UpdateContext update_context(platform::App& app) {
  UpdateContext context;
  context.app = &app;
  // Without ContextState the config stays empty and every check reports "not set up".
  if (auto compiled = app.try_state<ContextState>())
    context.config = updater_config(compiled->context.config, app.identity().version);
  context.clock = app.clock();
  context.tasks = background_tasks(app);
  return context;
}

void recover_interrupted_update(platform::App& app) {
  auto facilities = app.registered_facilities();
  // Recovery runs only when the Updater facility is registered, and on a long background task.
  if (std::find(facilities.begin(), facilities.end(), platform::Facility::Updater) == facilities.end()) return;
  auto started = background_tasks(app)->spawn_long([&app](std::stop_token) { app.updater().recover_interrupted_install(); });
  if (!started) log_warn(kLogUpdater, "update install: {}", started.error());
}

void start_update_checks(platform::App& app) { spawn_update_loop(app); }

void spawn_update_loop(platform::App& app) { spawn_periodic_check(update_context(app)); }

void spawn_manual_update_check(platform::App& app) {
  auto started = background_tasks(app)->spawn_long(
      [context = update_context(app)](std::stop_token stop) { check_for_updates(context, true, stop); });
  if (!started) log_warn(kLogUpdater, "update check: {}", started.error());
}

namespace {

void schedule_next_check(const UpdateContext& context) {
  auto tasks = context.tasks.lock();
  if (!tasks) return;
  // Each timer spawns a fresh periodic check, which schedules the next one when it ends.
  auto timer = tasks->spawn_after(kUpdateCheckInterval, [context](std::stop_token) { spawn_periodic_check(context); });
  if (!timer) log_warn(kLogUpdater, "update check: {}", "the next check couldn't be scheduled");
}

}  // namespace

void spawn_periodic_check(const UpdateContext& context) {
  auto tasks = context.tasks.lock();
  if (!tasks) return;
  auto started = tasks->spawn_long([context](std::stop_token stop) {
    check_for_updates(context, false, stop);
    // A stopped check schedules nothing, so the chain ends at shutdown.
    if (!stop.stop_requested()) schedule_next_check(context);
  });
  if (!started) {
    log_warn(kLogUpdater, "update check: {}", started.error());
    // A check that could not start still schedules the next, so one failure does not end periodic
    // checks.
    schedule_next_check(context);
  }
}

void check_for_updates(const UpdateContext& context, bool manual, std::stop_token stop) {
  platform::App& app = *context.app;
  // Periodic checks stay silent when unset, failed or up to date; only manual checks show a
  // notice.
  if (!context.config) {
    if (manual) show_notice_dialog(app, kUpdatesNotSetUpText);
    return;
  }
  auto found = app.updater().check(*context.config, stop);
  // A check cut short by the application's end tells nobody anything.
  if (stop.stop_requested()) return;
  if (!found) {
    log_warn(kLogUpdater, "update check: {}", found.error());
    if (manual) show_notice_dialog(app, kUpdateCheckFailedText);
    return;
  }
  if (!*found) {
    if (manual) show_notice_dialog(app, kUpToDateText);
    return;
  }
  platform::MessageDialog question;
  question.title = std::string(kUpdateQuestionTitle);
  question.message = fmt::format("Orvanta {} is available. Download it and restart?", (*found)->version);
  question.kind = platform::DialogKind::Info;
  question.buttons = {std::string(kRestartNowButton), std::string(kLaterButton)};
  // A dialog that can't be posted simply doesn't appear; the next check asks again.
  (void)app.dialogs().show(std::move(question), [context, update = std::move(**found)](platform::DialogAnswer answer) {
    // Index 0 is the first button, kRestartNowButton.
    on_update_answer(context, update, answer.index == std::size_t{0});
  });
}

void show_notice_dialog(platform::App& app, std::string_view text) {
  platform::MessageDialog notice;
  notice.title = std::string(kNoticeTitle);
  notice.message = std::string(text);
  notice.kind = platform::DialogKind::Info;
  (void)app.dialogs().show(std::move(notice), [](platform::DialogAnswer) {});
}

void on_update_answer(const UpdateContext& context, platform::AvailableUpdate update, bool restart_now) {
  // "Later" does nothing; the next periodic check asks again.
  if (restart_now) spawn_update_install(context, std::move(update));
}

void spawn_update_install(const UpdateContext& context, platform::AvailableUpdate update) {
  auto tasks = context.tasks.lock();
  if (!tasks) return;
  auto started = tasks->spawn_long(
      [context, update = std::move(update)](std::stop_token stop) { install_update(context, update, stop); });
  if (!started) {
    log_error(kLogUpdater, "update install: {}", started.error());
    show_notice_dialog(*context.app, kUpdateInstallFailedText);
  }
}

void install_update(const UpdateContext& context, const platform::AvailableUpdate& update, std::stop_token stop) {
  platform::App& app = *context.app;
  auto installed = app.updater().download_and_install(*context.config, update, stop);
  // A stopped install shows nothing and does not restart.
  if (stop.stop_requested()) return;
  if (!installed) {
    log_error(kLogUpdater, "update install: {}", installed.error());
    show_notice_dialog(app, kUpdateInstallFailedText);
    return;
  }
  // The stop sequence runs before the restart is requested.
  run_quit_stop_sequence(app);
  app.request_restart();
}

}  // namespace orv::app
