/*
 * Checks for updates and installs them from signed archives. check tries each configured endpoint
 * in turn: it fills the placeholders in the address, fetches JSON over https and keeps the first
 * answer that read_update_answer accepts, which is either no update or a newer version with a
 * download address and a signature. download_and_install runs one install at a time under a mutex
 * and skips a version that is already installed. install checks the signature envelope and its
 * version, downloads into a private work folder beside the program's folder, verifies the file,
 * unpacks it, checks the tree and switches the install over to it. Leftovers of earlier installs
 * are removed after a switch and by recover_interrupted_install.
 */
#include "updater/signed_updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "orv/app/context.h"
#include "orv/base64.h"
#include "orv/json.h"
#include "orv/log.h"
#include "platform/backend.h"
#include "updater/minisign.h"
#include "updater/update_archive.h"

namespace orv::platform {

namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop_lib::updater";
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::uint64_t kMaxUpdateAnswerBytes = 1024 * 1024;
constexpr int kDownloadRedirects = 5;
// A download that has not finished by then is given up (it is retried on the next "Restart now").
constexpr std::chrono::minutes kDownloadTimeout{30};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a value that itself contains the placeholder is
  // not replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Replaces {{name}} and its percent-encoded forms (%7B%7Bname%7D%7D, either letter case).
void fill_placeholder(std::string& text, std::string_view name, std::string_view value) {
  // The format string doubles the braces to print them, so the name "arch" becomes the pattern
  // {{arch}}.
  replace_all(text, fmt::format("{{{{{}}}}}", name), value);
  for (std::string_view open : {"%7B%7B", "%7b%7b"})
    for (std::string_view close : {"%7D%7D", "%7d%7d"}) replace_all(text, fmt::format("{}{}{}", open, name, close), value);
}

// A required string member.
Result<std::string> text_member(const Json& object, std::string_view key, std::string_view where) {
  auto value = json_get_string(object, key);
  if (!value) return fail(fmt::format("the update description has no text \"{}\"{}", key, where));
  return *value;
}

// Closes the descriptor and removes the private folder when the install ends, unless kept.
struct Workspace {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  // The destructor runs on every early return from install, so a failure part-way through leaves
  // no descriptor open and, unless keep is set, no folder behind.
  ~Workspace() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

}  // namespace

std::string fill_update_endpoint(std::string_view endpoint, const UpdaterConfig& config) {
  std::string url(endpoint);
  fill_placeholder(url, "target", config.target);
  fill_placeholder(url, "arch", config.arch);
  fill_placeholder(url, "current_version", config.current_version);
  return url;
}

Result<std::optional<AvailableUpdate>> read_update_answer(long status, std::string_view body,
                                                          const UpdaterConfig& config) {
  // 204 means no update, and any status other than 200 is an error; on an error, check goes on to
  // the next endpoint.
  if (status == 204) return std::nullopt;
  if (status != 200) return fail(fmt::format("the update service answered with status {}", status));
  // Duplicate members are rejected, so one answer can't carry two different values for the same
  // member.
  auto parsed = parse_json(body, {.reject_duplicate_members = true, .max_depth = 16});
  if (!parsed) return fail(fmt::format("the update service's answer is not JSON: {}", parsed.error()));
  const Json& answer = *parsed;
  if (!answer.is_object()) return fail("the update service's answer is not an object");

  AvailableUpdate update;
  auto version = text_member(answer, "version", "");
  if (!version) return fail(version.error());
  update.version = *version;
  // notes and pub_date are only checked for their type; neither is copied into the update.
  for (std::string_view optional_text : {"notes", "pub_date"}) {
    const Json* value = json_object_get(answer, optional_text);
    if (value != nullptr && !value->is_string())
      return fail(fmt::format("the update description's \"{}\" is not text", optional_text));
  }

  const Json* source = &answer;
  std::string where;
  // With a platforms map, url and signature come from the entry keyed target-arch (target linux
  // and arch x86_64 give "linux-x86_64"); without the map, they come from the top level.
  if (const Json* platforms = json_object_get(answer, "platforms"); platforms != nullptr) {
    std::string key = config.target + "-" + config.arch;
    source = json_object_get(*platforms, key);
    if (source == nullptr || !source->is_object())
      return fail(fmt::format("the update description has no entry for {}", key));
    where = fmt::format(" for {}", key);
  }
  auto url = text_member(*source, "url", where);
  if (!url) return fail(url.error());
  auto signature = text_member(*source, "signature", where);
  if (!signature) return fail(signature.error());
  if (!is_https(*url)) return fail("the update's download address must use https");
  update.download_url = *url;
  update.signature = *signature;

  auto announced = app::parse_semantic_version(update.version);
  if (!announced) return fail(fmt::format("the update's version {} is not a semantic version", update.version));
  auto running = app::parse_semantic_version(config.current_version);
  if (!running) return fail(fmt::format("the running version {} is not a semantic version", config.current_version));
  // A version that is equal or older is not an error; the answer reads as no update.
  if (!(*announced > *running)) return std::nullopt;
  return update;
}

SignedUpdater::SignedUpdater(SignedUpdaterOptions options) : options_(std::move(options)) {
  // A caller that passes no client gets a default one, so every later send and download has a
  // client.
  if (!options_.http) options_.http = std::make_shared<HttpClient>();
}

Result<std::optional<AvailableUpdate>> SignedUpdater::check(const UpdaterConfig& config, std::stop_token stop) {
  if (config.endpoints.empty()) return fail("no update endpoint is configured");
  // The loop overwrites this for every endpoint, so when none succeeds, the last endpoint's
  // failure is returned.
  Result<std::optional<AvailableUpdate>> outcome = fail("no update endpoint answered");
  // Each endpoint in turn, until one gives an answer the check can read.
  for (const auto& endpoint : config.endpoints) {
    std::string url = fill_update_endpoint(endpoint, config);
    if (!is_https(url)) {
      outcome = fail("the update endpoint must use https");
      continue;
    }
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = {{"Accept", "application/json"}};
    request.timeout = kCheckTimeout;
    request.max_body_bytes = kMaxUpdateAnswerBytes;
    request.https_only = true;
    auto response = options_.http->send(request, stop);
    if (!response) {
      outcome = fail(fmt::format("the update service can't be reached: {}", response.error()));
      continue;
    }
    outcome = read_update_answer(response->status, response->body, config);
    // A success ends the search, whether or not it carries an update.
    if (outcome) return outcome;
  }
  return outcome;
}

Result<void> SignedUpdater::download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                                                 std::stop_token stop) {
  // The lock makes a second install wait for the first, so the version check below sees the first
  // one's result.
  std::lock_guard lock(install_mu_);
  // A second "Restart now" for the same update finds it in place.
  if (installed_version_ == update.version) return {};
  auto installed = install(config, update, stop);
  if (installed) installed_version_ = update.version;
  return installed;
}

Result<void> SignedUpdater::install(const UpdaterConfig& config, const AvailableUpdate& update, std::stop_token stop) {
  // Everything that needs no download is checked first: the key, the signature file, the envelope,
  // and that the signed version matches the announced one. A mismatch therefore fails before any
  // bytes are fetched.
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return fail(key.error());
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) return fail("the update's signature is not Base64 text");
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return fail(signature.error());
  if (auto envelope = verify_minisign_envelope(*key, *signature); !envelope) return envelope;
  auto version = signed_version(signature->trusted_comment);
  if (!version) return fail("the update's signature names no version");
  if (*version != update.version)
    return fail(fmt::format("the update's signature is for version {}, not {}", *version, update.version));
  if (!is_https(update.download_url)) return fail("the update's download address must use https");
  if (options_.executable.empty()) return fail("the program's location is unknown");

  auto stage = [this](std::string_view name) {
    if (options_.stage) options_.stage(name);
  };
  // The install path as the person's desktop entries reach it (its parent resolved; itself kept
  // as it is: it may be the link to the build in use), and the folder of that build.
  const std::filesystem::path program = options_.executable.filename();
  std::error_code ec;
  // For /opt/orv/current/program, install_dir is the resolved /opt/orv plus "current", and
  // installed is the folder the resolved program lives in, which is the target when current is a
  // link.
  std::filesystem::path install_dir =
      std::filesystem::canonical(options_.executable.parent_path().parent_path(), ec) /
      options_.executable.parent_path().filename();
  if (ec) return fail(fmt::format("the program's folder can't be read: {}", ec.message()));
  std::filesystem::path installed = std::filesystem::canonical(install_dir / program, ec).parent_path();
  if (ec) return fail(fmt::format("the program's folder can't be read: {}", ec.message()));
  // The private folder beside the program's folder: the download, then the new build's folder.
  auto made = make_update_work_folder(install_dir);
  if (!made) return fail(made.error());
  Workspace work;
  work.path = *made;
  stage("work-folder");
  std::filesystem::path archive = work.path / kUpdateDownloadName;
  // With O_EXCL and O_NOFOLLOW the open fails if anything, a link included, already has that name;
  // the file is readable and writable by its owner only.
  work.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (work.fd < 0) return fail(fmt::format("making room for the update failed: {}", std::strerror(errno)));

  HttpRequest request;
  request.method = "GET";
  request.url = update.download_url;
  request.timeout = kDownloadTimeout;
  request.max_body_bytes = options_.max_download_bytes;
  request.https_only = true;
  request.https_redirects = kDownloadRedirects;
  // Any final status other than 200 fails the download, with the status in the message.
  auto only_ok = [](long status) -> std::optional<std::string> {
    if (status == 200) return std::nullopt;
    return fmt::format("the update's download answered with status {}", status);
  };
  auto downloaded = options_.http->download(request, only_ok, work.fd, stop);
  if (!downloaded) return fail(fmt::format("downloading the update failed: {}", downloaded.error()));
  stage("downloaded");

  // The file is checked through the same descriptor it was written to, and that descriptor is also
  // the one handed to the unpacker.
  if (auto verified = verify_minisign_file(*key, *signature, work.fd); !verified) return verified;
  if (stop.stop_requested()) return fail("the update was stopped");

  std::filesystem::path tree = work.path / kUpdateTreeName;
  if (::mkdir(tree.c_str(), 0700) != 0)
    return fail(fmt::format("making room for the update failed: {}", std::strerror(errno)));
  bool unpacking = false;
  // The progress callback reports the unpacking stage once, on its first call.
  auto unpacked = unpack_update_archive(work.fd, tree, {}, [&] {
    if (!unpacking) stage("unpacking");
    unpacking = true;
  });
  if (!unpacked) return unpacked;
  stage("unpacked");

  struct stat st {};
  // lstat does not follow links, so a link named like the program fails this check; the entry must
  // be a regular file with the owner's execute bit set.
  if (::lstat((tree / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail(fmt::format("the update holds no program {}", program.string()));
  // A top-level entry whose name begins with kUpdateWorkPrefix fails the install.
  for (std::filesystem::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kUpdateWorkPrefix))
      return fail(fmt::format("the update holds a name the installer keeps for itself: {}",
                              it->path().filename().string()));
  if (auto whole = complete_update_tree(tree, installed, stage); !whole) return whole;
  if (stop.stop_requested()) return fail("the update was stopped");
  stage("tree-ready");

  if (auto switched = switch_install_tree(tree, install_dir, program.string(),
                                          {.exchange = options_.exchange, .rename = rename_path, .stage = stage});
      !switched)
    return switched;
  // The new build is in use from its work folder; the download, the build before and anything
  // else earlier installs left go.
  work.keep = true;
  remove_leftovers(install_dir);
  return {};
}

void SignedUpdater::remove_leftovers(const std::filesystem::path& install_dir) {
  // A removal that fails is only logged, because the install has already succeeded.
  for (const auto& failure : remove_update_leftovers(update_leftovers(install_dir)))
    log_warn(kLogTarget, "update install: {}", failure);
}

void SignedUpdater::recover_interrupted_install() {
  std::lock_guard lock(install_mu_);
  if (options_.executable.empty()) return;
  std::error_code ec;
  std::filesystem::path folder = options_.executable.parent_path();
  // Unlike the canonical calls in install, weakly_canonical does not need every part of the path
  // to exist; on an error, nothing is removed.
  std::filesystem::path parent = std::filesystem::weakly_canonical(folder.parent_path(), ec);
  if (!ec) remove_leftovers(parent / folder.filename());
}

std::shared_ptr<Updater> make_system_updater() {
  // No client is passed, so the constructor supplies the default one.
  return std::make_shared<SignedUpdater>(SignedUpdaterOptions{.executable = program_path(), .http = nullptr});
}

}  // namespace orv::platform
