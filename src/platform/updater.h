// The update transport: ask the update endpoint whether a newer signed build exists, and
// download, verify and install one. What to do with the answers (when to check, what to ask the
// person) is the application's.
//
// Thread-safety: may be called from any thread; both calls block until done or stopped.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

struct UpdaterConfig {
  // URL templates with {{target}}, {{arch}} and {{current_version}}.
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the signature public-key file
  std::string current_version;
  std::string target;  // "darwin", "linux"
  std::string arch;    // "x86_64"
};

struct AvailableUpdate {
  std::string version;
  std::string download_url;
  std::string signature;
  bool operator==(const AvailableUpdate&) const = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // A newer version, nothing when this one is the newest, or the error's text.
  virtual Result<std::optional<AvailableUpdate>> check(const UpdaterConfig& config, std::stop_token stop) = 0;
  // Fetches the archive, checks its signature against config.pubkey and puts the new build in
  // place of the running one. The caller restarts afterwards.
  virtual Result<void> download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                                            std::stop_token stop) = 0;
  // At start, once this is the only instance: removes what earlier installs left behind (an
  // install killed at any point leaves the program's path starting a whole build, so nothing
  // needs putting back). Waits for nothing but the file system; installs wait for it. Failures
  // are logged.
  virtual void recover_interrupted_install() {}
};

}  // namespace orv::platform
