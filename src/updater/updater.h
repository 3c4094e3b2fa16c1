// Update checks and install: when the application looks for a newer signed build, what it tells
// and asks the person, and the restart into an installed update. The update facility
// (platform::Updater) does the fetching, verifying and replacing.
//
// A check runs at start, again kUpdateCheckInterval after each periodic check has ended, and on
// each "Check for Updates…" pick. Periodic checks are silent except for the question about an
// available update; a manual check also says when updates aren't set up, when the check failed
// and when this is the newest version. "Restart now" installs the update on a background task
// and restarts; a failed install is logged and told. Nothing is remembered between checks.
//
// Tasks take what they need when they are spawned (UpdateContext) and never reach for the
// application's states while they run. Checks and installs wait on the network, so each runs on
// a thread of its own (long background work); the 14,400 s between periodic checks is a timer,
// not a sleeping thread. Dialogs are posted through the message-dialog facility
// and not waited for; their answers arrive on the dialog's own thread.
//
// Thread-safety: every function may be called from any thread; the spawn functions return at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "orv/app/context.h"
#include "orv/clock.h"
#include "platform/app.h"

namespace orv::app {

class BackgroundTasks;

inline constexpr std::chrono::seconds kUpdateCheckInterval{14400};

inline constexpr std::string_view kNoticeTitle = "Orvanta";
inline constexpr std::string_view kUpdatesNotSetUpText = "Updates aren't set up in this build yet.";
inline constexpr std::string_view kUpdateCheckFailedText =
    "Couldn't check for updates. Check your connection and try again.";
inline constexpr std::string_view kUpToDateText = "You're on the latest version of Orvanta.";
inline constexpr std::string_view kUpdateInstallFailedText = "The update couldn't be installed. Try again later.";
inline constexpr std::string_view kUpdateQuestionTitle = "Update available";
inline constexpr std::string_view kRestartNowButton = "Restart now";
inline constexpr std::string_view kLaterButton = "Later";

// The platform and processor this build asks the update endpoint for: the application presents
// itself to the service as the macOS x86_64 build.
inline constexpr std::string_view kUpdateTarget = "darwin";
inline constexpr std::string_view kUpdateArch = "x86_64";

// The update facility's configuration from the compiled context, or none when updates aren't
// set up: no "updater" object, or its "pubkey" missing, not text, or blank.
[[nodiscard]] std::optional<platform::UpdaterConfig> updater_config(const AppConfig& config,
                                                                   std::string_view running_version);

// What an update task carries: the application handle (its facilities), the facility's
// configuration (none: not set up), the clock, and the pool that runs installs (an answer that
// arrives after the pool has gone starts nothing).
struct UpdateContext {
  platform::App* app = nullptr;
  std::optional<platform::UpdaterConfig> config;
  std::shared_ptr<Clock> clock;
  std::weak_ptr<BackgroundTasks> tasks;
};
[[nodiscard]] UpdateContext update_context(platform::App& app);

// The setup hook's first step, once this is the only instance: what earlier installs left (a
// download, the build before, an install stopped half way) is removed (platform::Updater), on a
// background thread; installs wait for it.
void recover_interrupted_update(platform::App& app);
// The setup hook's step: spawn_update_loop.
void start_update_checks(platform::App& app);
// Starts the periodic checks: one now, then kUpdateCheckInterval after each has ended.
void spawn_update_loop(platform::App& app);
// Starts one manual check on a background task (the menu item "check-for-updates").
void spawn_manual_update_check(platform::App& app);

// One periodic check on a background thread, which then sets the timer of the next. A check
// that can't be started is logged and tried again after the interval.
void spawn_periodic_check(const UpdateContext& context);
// One check: a notice, the question, a log line, or nothing. Never waits for the person.
void check_for_updates(const UpdateContext& context, bool manual, std::stop_token stop);
// Posts an informational dialog "Orvanta" with the text and one OK button; returns at once.
void show_notice_dialog(platform::App& app, std::string_view text);
// The question's answer: "Restart now" (true) starts the install; "Later" drops the update.
void on_update_answer(const UpdateContext& context, platform::AvailableUpdate update, bool restart_now);
// Starts install_update on a background task.
void spawn_update_install(const UpdateContext& context, platform::AvailableUpdate update);
// Downloads and installs the update, then restarts; a failure is logged and told.
void install_update(const UpdateContext& context, const platform::AvailableUpdate& update, std::stop_token stop);

}  // namespace orv::app
