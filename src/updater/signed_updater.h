// The update facility: asks the update endpoint for a newer build, and downloads, verifies and
// installs one in place of the running program.
//
// Check: GET the endpoint (its {{target}}, {{arch}} and {{current_version}} filled in, also
// when they were percent-encoded) over https, "Accept: application/json", 30 s for the whole
// exchange, no redirect followed. 204: no update. 200: {"version", "url", "signature",
// "notes"?, "pub_date"?}, or the same with "platforms": {"<target>-<arch>": {"url",
// "signature"}}. A version that is not strictly newer (semantic versions) is no update; any
// other status, another body or a download address that is not https is an error.
//
// Install: the signature (Base64 of a minisign signature file) must name the configured key,
// its trusted comment must carry "version:<the announced version>" and its global signature
// must hold; then the archive is downloaded over https (at most five redirects, each to https;
// at most max_download_bytes) into a private folder beside the program's folder (in its parent),
// its signature checked over the exact bytes on disk, unpacked there (update_archive.h), checked
// to hold the program, made a whole program folder (what the installed folder holds besides the
// update's entries is carried over), and put in use at the program's folder in one atomic step
// (switch_install_tree: the folder becomes, or is, a link to the new build, which stays in the
// private folder). Nothing of the installed build changes before every check has passed, and a
// crash at any moment leaves the program's path starting one build or the other, whole; what
// the build before and earlier installs leave is removed then, and at the next start. The
// restart then starts the new build by the program's path. Installs run one at a time; an
// install of the version already put in place by this process succeeds at once.
//
// Thread-safety: check may run on any thread, also during an install; installs wait for each
// other and for the recovery at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orv/http.h"
#include "platform/updater.h"
#include "updater/update_archive.h"

namespace orv::platform {

inline constexpr std::uint64_t kMaxUpdateDownload = 512ull * 1024 * 1024;

struct SignedUpdaterOptions {
  // The installed program as the person's desktop entries start it (program_path()); updates are
  // unpacked beside its folder and put in use there.
  std::filesystem::path executable;
  // The connection to the update service. Empty: the system's certificate store and name
  // resolution. Tests give a client that trusts their own authority and connects the service's
  // host to their fake service (HttpClientOptions); the endpoint itself stays the compiled one.
  std::shared_ptr<HttpClient> http;
  std::uint64_t max_download_bytes = kMaxUpdateDownload;
  // Tests: told of each named point of an install (update_archive.h), and the switch by two
  // renames where the file system could exchange.
  InstallStage stage = {};
  bool exchange = true;
};

class SignedUpdater final : public Updater {
 public:
  explicit SignedUpdater(SignedUpdaterOptions options);

  Result<std::optional<AvailableUpdate>> check(const UpdaterConfig& config, std::stop_token stop) override;
  Result<void> download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                                    std::stop_token stop) override;
  void recover_interrupted_install() override;

 private:
  Result<void> install(const UpdaterConfig& config, const AvailableUpdate& update, std::stop_token stop);
  // Removes what earlier installs left beside the install path (update_leftovers), logging failures.
  void remove_leftovers(const std::filesystem::path& install_dir);

  SignedUpdaterOptions options_;
  std::mutex install_mu_;
  std::optional<std::string> installed_version_;  // under install_mu_
};

// The endpoint template with its three placeholders filled in, plain or percent-encoded.
[[nodiscard]] std::string fill_update_endpoint(std::string_view endpoint, const UpdaterConfig& config);

// The update an endpoint's answer describes: none for 204 or a version not newer than the
// running one; an error for anything else the check refuses.
[[nodiscard]] Result<std::optional<AvailableUpdate>> read_update_answer(long status, std::string_view body,
                                                                        const UpdaterConfig& config);

// The running program's update facility: updates go to the program's own folder.
[[nodiscard]] std::shared_ptr<Updater> make_system_updater();

}  // namespace orv::platform
