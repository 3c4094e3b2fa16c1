/*
 * Puts the clipboard back after a paste, walks the places a browser may be installed, and parses a
 * process argument record. A ClipboardRestore holds its Job until spawn_desktop_task moves it into
 * a RestoreTask, or until its destructor starts one itself. Either way the job runs once through
 * restore_clipboard: on a thread of the restore group, or on the calling thread when the group
 * refuses to spawn. The browser iterator gives, for each entry of kBrowserCandidates, the
 * /Applications path and then the home path. The record parser reads the count, the executable and
 * the arguments, then drops the first argument.
 */
#include "engine/engine_helpers.h"

#include <cstdlib>
#include <cstring>

#include "orv/text.h"

namespace orv::computer::engine {

ClipboardRestore::ClipboardRestore(ThreadGroup& restores, DesktopCliRunnerPtr runner, std::string pasted,
                                   std::optional<std::string> saved, std::chrono::milliseconds timeout)
    : restores_(restores), job_(Job{std::move(runner), std::move(pasted), std::move(saved), timeout}) {}

ClipboardRestore::~ClipboardRestore() {
  // The step let go before its normal end: the restore still runs, on its own.
  if (job_) (void)RestoreTask(restores_, std::move(*job_));
}

RestoreTask::RestoreTask(ThreadGroup& restores, ClipboardRestore::Job job) {
  // The job is shared so that both the spawned lambda and the inline path below can reach it. The
  // lambda also copies done_, so the Oneshot outlives this RestoreTask if the task is dropped
  // before the thread ends.
  auto shared_job = std::make_shared<const ClipboardRestore::Job>(std::move(job));
  bool started = restores.spawn([shared_job, done = done_](std::stop_token stop) {
    restore_clipboard(*shared_job, stop);
    done->set(true);
  });
  // When spawn refuses (the group has ended), the restore runs here with no stop token, and join
  // then returns at once.
  if (!started) {
    restore_clipboard(*shared_job);
    done_->set(true);
  }
}

std::optional<RestoreTask> spawn_desktop_task(std::optional<ClipboardRestore>& slot) {
  if (!slot || !slot->job_) {
    slot.reset();
    return std::nullopt;
  }
  // Moving the job out and resetting job_ before slot.reset() keeps the destructor from starting a
  // second restore of the same paste.
  ClipboardRestore::Job job = std::move(*slot->job_);
  slot->job_.reset();
  RestoreTask task(slot->restores_, std::move(job));
  slot.reset();
  return task;
}

void restore_clipboard(const ClipboardRestore::Job& job, std::stop_token stop) {
  // Each command gets the same stop token, so a stop between commands ends the restore early.
  if (!job.runner || stop.stop_requested()) return;
  Envelope now = job.runner->run(
      DesktopCliRequest{clipboard_command({"clipboard-get"}, job.timeout), std::nullopt, job.timeout, stop});
  if (!envelope_succeeded(now) || stop.stop_requested()) return;
  const Json* text = json_object_get(now.data, "text");
  // The clipboard is touched only while it still holds exactly the pasted text; if something else
  // was copied since, it is left as it is.
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>() != job.pasted) return;
  // A saved text is written back through stdin; with none, the clipboard held no text before, so
  // it is cleared.
  if (job.saved) {
    (void)job.runner->run(
        DesktopCliRequest{clipboard_command({"clipboard-set", "--stdin"}, job.timeout), *job.saved, job.timeout, stop});
  } else {
    (void)job.runner->run(DesktopCliRequest{{"clipboard-clear"}, std::nullopt, job.timeout, stop});
  }
}

BrowserCandidateIter browser_candidates_from_env() {
  BrowserCandidateIter it;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') it.home = std::filesystem::path(home);
  return it;
}

// Each index gives the /Applications path first. With a home folder, at_home flips so the next
// call gives the home path and advances the index; without one, the index advances at once. With
// home /Users/a: Chrome under /Applications, then Chrome under /Users/a/Applications, then Edge
// under /Applications.
std::optional<std::filesystem::path> next_browser_candidate(BrowserCandidateIter& it) {
  if (it.index >= kBrowserCandidates.size()) return std::nullopt;
  std::string_view candidate = kBrowserCandidates[it.index];
  if (!it.at_home) {
    if (it.home) {
      it.at_home = true;
    } else {
      ++it.index;
    }
    return std::filesystem::path("/Applications") / candidate;
  }
  it.at_home = false;
  ++it.index;
  return *it.home / "Applications" / candidate;
}

std::optional<ProcessArgs> parse_process_args_record(std::string_view record) {
  // Fewer than 4 bytes cannot hold the 32-bit count.
  if (record.size() < 4) return std::nullopt;
  std::int32_t argc = 0;
  // memcpy reads the count in native byte order, with no alignment needed.
  std::memcpy(&argc, record.data(), sizeof argc);
  if (argc < 1 || argc > kMaxProcessArgCount) return std::nullopt;
  std::size_t pos = 4;
  auto take_string = [&]() -> std::optional<std::string> {
    std::size_t end = record.find('\0', pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view s = record.substr(pos, end - pos);
    if (!is_valid_utf8(s)) return std::nullopt;
    pos = end + 1;
    return std::string(s);
  };
  auto exe = take_string();
  if (!exe) return std::nullopt;
  while (pos < record.size() && record[pos] == '\0') ++pos;
  std::vector<std::string> args;
  // argc includes the name the process was started with. Each argument must end in a zero byte and
  // be valid UTF-8, otherwise the whole record is rejected.
  for (std::int32_t i = 0; i < argc; ++i) {
    auto a = take_string();
    if (!a) return std::nullopt;
    args.push_back(std::move(*a));
  }
  // args holds at least one entry because argc is at least 1, so erasing the first is always
  // valid.
  args.erase(args.begin());
  return ProcessArgs{std::move(*exe), std::move(args)};
}

}  // namespace orv::computer::engine
