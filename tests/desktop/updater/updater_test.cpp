// Update checks and install through the headless backend and the real update facility: the
// update service is a fake one over HTTPS on 127.0.0.1, reached under the compiled service host
// with a certificate the test's own authority signed; keys, signatures and archives are made
// by minisign and libarchive. The install folder is a temporary one holding an "orvanta".
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_service.h"
#include "log_capture.h"
#include "orv/app/context.h"
#include "orv/base64.h"
#include "orv/process.h"
#include "platform/headless/headless_app.h"
#include "shell/background_tasks.h"
#include "shell/context_state.h"
#include "shell/log_targets.h"
#include "temp_dir.h"
#include "test_tls.h"
#include "update_fixtures.h"
#include "updater/signed_updater.h"
#include "updater/updater.h"

namespace orv::app {
namespace {

using platform::headless::HeadlessApp;
using platform::headless::HeadlessOptions;
using test::eventually;
using test::reply;
using test::tar_dir;
using test::tar_file;
using test::tar_link;
using test::TarEntry;

// The path the filled endpoint reaches for target darwin, arch x86_64 and current version 0.2.0.
// The fixture's build is version 0.2.0, so every check in these tests lands here, and a
// description without an entry for darwin-x86_64 is rejected.
constexpr std::string_view kEndpointPath = "/desktop/updates/darwin/x86_64/0.2.0";
// The base of every announced download. Its host is one of the three the client sends to the fake
// service, and publish serves archives at paths under it.
constexpr std::string_view kDownloads = "https://downloads.orvanta.test";
// Passed as max_download_bytes: 2 * 1024 * 1024 = 2097152 bytes. The size-limit row publishes an
// incompressible program 1000 bytes larger, so its gzip archive is surely over the cap.
constexpr std::uint64_t kTestDownloadCap = 2 * 1024 * 1024;

// The fixed seed 7 gives the same bytes on every run. Random bytes do not compress, so an archive
// holding n of them stays at least about n bytes; the cap and file-size rows rely on this.
std::string incompressible(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// The install folder as it stands: every path with its contents or link target and its mode
// (the contents of those named in `unread` left out).
std::map<std::string, std::string> tree(const std::filesystem::path& root, const std::set<std::string>& unread = {}) {
  // Keyed by the path relative to root, so trees taken of different roots, or before and after an
  // install, compare entry by entry.
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    // lstat rather than stat reports a link as a link instead of following it, which is what lets
    // the "-> target" form below be chosen.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string name = it->path().lexically_relative(root).string();
    // The link case is tested first, since a link to a directory must show as its target and not
    // as "dir". Names in unread show as "file" so that large binaries are not read.
    std::string what = S_ISLNK(st.st_mode)    ? "-> " + std::filesystem::read_symlink(it->path()).string()
                       : S_ISDIR(st.st_mode)   ? std::string("dir")
                       : unread.contains(name) ? std::string("file")
                                               : test::read_whole_file(it->path());
    // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the type bits:
    // a regular file of mode 0100755 holding "new build" becomes "new build (755)".
    out[name] = fmt::format("{} ({:o})", what, st.st_mode & 07777);
  }
  return out;
}

// Both the literal double-brace placeholders and their percent-encoded form must fill to the same
// address.
TEST(UpdateEndpoint, PlaceholdersAreFilledAlsoWhenPercentEncoded) {
  platform::UpdaterConfig config;
  config.target = "darwin";
  config.arch = "x86_64";
  config.current_version = "0.2.0";
  const std::string filled = "https://app.orvanta.com/desktop/updates/darwin/x86_64/0.2.0";
  // The encoded variant mixes %7B and %7b, and %7D and %7d, so decoding must ignore hex case.
  for (std::string endpoint : {"https://app.orvanta.com/desktop/updates/{{target}}/{{arch}}/{{current_version}}",
                               "https://app.orvanta.com/desktop/updates/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/"
                               "%7B%7Bcurrent_version%7d%7d"}) {
    EXPECT_EQ(platform::fill_update_endpoint(endpoint, config), filled) << endpoint;
  }
}

// Members are initialised in declaration order: root first, since the others build under it, and
// tls before service, which takes it. The constructor body then lays out the old install and
// builds the app around a SignedUpdater aimed at it.
struct Updates : ::testing::Test {
  Updates() {
    // The old install: an executable orvanta at 0755 and one extension file. The failure tests
    // expect these bytes and modes untouched.
    std::filesystem::create_directories(install / "web-extension");
    test::write_whole_file(install / "orvanta", "old build");
    std::filesystem::permissions(install / "orvanta", std::filesystem::perms(0755));
    test::write_whole_file(install / "web-extension" / "libext.so", "old extension");
    std::filesystem::create_directories(root.path() / "published");

    HeadlessOptions options;
    options.clock = clock;
    options.root = root.path() / "app";
    // The updater takes install/orvanta as the executable, so the folder holding it is the one an
    // install replaces.
    options.updater = std::make_shared<platform::SignedUpdater>(platform::SignedUpdaterOptions{
        .executable = install / "orvanta", .http = http_client(), .max_download_bytes = kTestDownloadCap});
    app = std::make_unique<HeadlessApp>(options);
    // Both facilities are registered before build, and the context state is managed after it.
    app->register_facility(platform::Facility::Dialogs);
    app->register_facility(platform::Facility::Updater);
    app->build({"Orvanta", "com.orvanta.desktop", "0.2.0", {}});
    AppContext context = generate_context(embedded_assets());
    // The updater entry trusts this fixture's key, so archives publish signs with the default key
    // verify. The not-set-up test rewrites this entry.
    context.config.facilities["updater"]["pubkey"] = key.pubkey_base64;
    app->manage(std::make_shared<ContextState>(ContextState{std::move(context)}));
    // By default the endpoint answers 204, so any check made without an offer finds no update.
    service.set_default(std::string(kEndpointPath), reply(204, ""));
    // Taken after setup, so each failure row can require the install to equal it exactly.
    before = tree(install);
  }
  // The app is torn down in the destructor body, so it goes before any member, including the
  // service, the clock and the log capture, is destroyed.
  ~Updates() override { app.reset(); }

  // A client that trusts the test's authority and reaches the service under the compiled hosts.
  std::shared_ptr<HttpClient> http_client() {
    // Trusting the test authority's file lets the service's certificate verify for the named
    // hosts.
    HttpClientOptions http;
    http.ca_file = tls.ca_file;
    for (std::string host : {"app.orvanta.com", "downloads.orvanta.test", "mirror.orvanta.test"})
      http.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", host, service.port()));
    return std::make_shared<HttpClient>(http);
  }

  // A reference into the managed state's config, so a test can change or erase the updater entry
  // between checks without rebuilding the app.
  nlohmann::ordered_json& updater_entry() { return app->state<ContextState>()->context.config.facilities["updater"]; }

  // Packs the entries, signs the archive with the key and trusted comment, and serves it at
  // kDownloads + path; the Base64 of the signature file.
  std::string publish(const std::vector<TarEntry>& entries, const std::string& trusted_comment = "version:0.3.0",
                      const std::string& path = "/orvanta-0.3.0.tar.gz", const test::MinisignKey* signer = nullptr) {
    // Every publish overwrites this one file. A row that rereads it right after publishing gets
    // exactly the archive just signed.
    auto archive = root.path() / "published" / "update.tar.gz";
    test::write_tar_gz(archive, entries);
    // The default key matches the configured pubkey. Passing another signer makes a signature the
    // updater must reject as made with another key.
    std::string signature = test::minisign_sign(signer ? *signer : key, archive, trusted_comment);
    // A delay of zero serves the archive at once. Tests needing a slow download replace this reply
    // afterwards.
    service.set_default(path, reply(200, test::read_whole_file(archive), std::chrono::milliseconds(0)));
    return base64_encode(signature);
  }
  // The program keeps 0755. The extension's mode is left to tar_file's default, which the tree
  // shows as 644 after an install.
  static std::vector<TarEntry> new_build() {
    return {tar_file("orvanta", "new build", 0755), tar_dir("web-extension"),
            tar_file("web-extension/libext.so", "new extension")};
  }
  // The endpoint announces the update.
  void offer(const std::string& version, const std::string& signature,
             const std::string& url = std::string(kDownloads) + "/orvanta-0.3.0.tar.gz") {
    // The flat form of the description, with version, url and signature at the top level. The
    // restart test exercises the platforms form instead.
    nlohmann::json answer = {{"version", version}, {"url", url}, {"signature", signature}, {"notes", "Fixes"}};
    service.set_default(std::string(kEndpointPath), reply(200, answer.dump()));
  }

  // The tests read the dialogs right after it returns, without waiting. A manual check shows the
  // up-to-date and failure notices, while a periodic one does not.
  void check(bool manual) { check_for_updates(update_context(*app), manual, {}); }
  std::vector<platform::headless::DialogSnapshot> dialogs() { return app->open_dialogs(); }
  // Answers the one open dialog with its first button ("Restart now" or OK).
  void answer_first() {
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
    ASSERT_TRUE(app->answer_dialog(dialogs().front().id, 0));
  }
  void close_all_dialogs() {
    // Clears every dialog, so the next round's dialog counts start from zero.
    for (const auto& d : dialogs()) app->close_dialog(d.id);
  }
  std::vector<std::string> updater_lines(LogLevel level) {
    std::vector<std::string> out;
    // Reads the fixture-wide capture, so it sees every updater record since setup.
    for (const auto& r : log.records())
      if (r.target == kLogUpdater && r.level == level) out.push_back(r.text);
    return out;
  }
  // Nothing the installer made is left but the build in use: no work folder in the install
  // folder, none beside it but the one holding that build, and in that one the build only.
  bool nothing_left_over() { return platform::update_leftovers(install).empty(); }

  test::TempDir root;
  std::filesystem::path install = root.path() / "install";
  test::TestTls tls = [this] {
    std::filesystem::create_directories(root.path() / "tls");
    return test::make_test_tls(root.path() / "tls", {"app.orvanta.com", "downloads.orvanta.test", "mirror.orvanta.test"});
  }();
  test::FakeService service{tls};
  test::MinisignKey key = [this] {
    std::filesystem::create_directories(root.path() / "keys");
    return test::minisign_generate(root.path() / "keys", "update");
  }();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  test::LogCapture log;
  std::unique_ptr<HeadlessApp> app;
  std::map<std::string, std::string> before;
};

// The loop checks once at start. The next sleep begins only when that check has ended, and lasts
// the full interval: 14400000 ms, which is four hours.
TEST_F(Updates, TheLoopChecksAtOnceThenAFullIntervalAfterEachCheckHasEnded) {
  // Holding the answer for 300 ms keeps the first check in flight while the sleeps are inspected.
  auto held = reply(204, "", std::chrono::milliseconds(300));
  service.queue(std::string(kEndpointPath), held);
  start_update_checks(*app);  // as the setup hook starts the loop
  ASSERT_TRUE(service.wait_for(std::string(kEndpointPath), 1));
  // The first check is still waiting for its answer: no sleep has begun.
  EXPECT_TRUE(clock->sleeps().empty());
  // wait_for_sleep(1) gives the duration of the first sleep, which begins after the held answer is
  // delivered.
  EXPECT_EQ(clock->wait_for_sleep(1), std::chrono::milliseconds(14400000));
  auto first = service.requests(std::string(kEndpointPath)).at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("accept"), "application/json");
  EXPECT_EQ(first.header("host"), "app.orvanta.com");
  EXPECT_TRUE(dialogs().empty());

  // The next check finds an update: the silent check asks the question, and the loop sleeps
  // again without waiting for the answer.
  offer("0.3.0", publish(new_build()));
  // One millisecond short of the interval: within 100 ms no second request may arrive.
  clock->advance(std::chrono::milliseconds(14400000 - 1));
  EXPECT_FALSE(service.wait_for(std::string(kEndpointPath), 2, std::chrono::milliseconds(100)));
  // The last millisecond ends the sleep and starts the second check.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(service.wait_for(std::string(kEndpointPath), 2));
  // A second sleep has begun while the question is still open, so the loop does not wait for it to
  // be answered.
  EXPECT_EQ(clock->wait_for_sleep(2), std::chrono::milliseconds(14400000));
  ASSERT_EQ(dialogs().size(), 1u);

  // "Later": nothing is installed; the next periodic check asks again.
  ASSERT_TRUE(app->answer_dialog(dialogs().front().id, 1));
  clock->advance(std::chrono::milliseconds(14400000));
  ASSERT_TRUE(service.wait_for(std::string(kEndpointPath), 3));
  ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
  // Declining never fetches the archive, and the install stays as the constructor left it.
  EXPECT_EQ(service.count("/orvanta-0.3.0.tar.gz"), 0u);
  EXPECT_EQ(app->restart_requests(), 0);
  EXPECT_EQ(tree(install), before);
}

TEST_F(Updates, ManualChecksTellEveryOutcomePeriodicOnesOnlyAskTheQuestion) {
  std::string signature = publish(new_build());
  // Every answer shares the one valid signature, so a row fails only for the reason its name
  // gives.
  auto answer = [&](const std::string& version, const std::string& url) {
    return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
  };
  std::string download = std::string(kDownloads) + "/orvanta-0.3.0.tar.gz";
  // A redirect from the endpoint is not followed. It counts as a failed check with status 302.
  auto redirect = reply(302, "");
  redirect.headers["Location"] = "https://app.orvanta.com/elsewhere";
  struct Row {
    std::string name;
    test::ScriptedAnswer endpoint;
    // With nullopt the row expects the "Update available" question in both modes. Otherwise the
    // text is shown only on a manual check.
    std::optional<std::string_view> notice;  // manual; nullopt: the question
    std::string warning;                     // "" when nothing is logged
  };
  // Versions compare as semantic versions. 0.2.0-rc.1 is a pre-release below 0.2.0, so it is up to
  // date, while 0.2.1-beta is above 0.2.0, so it is offered.
  std::vector<Row> rows = {
      {"no update", reply(204, ""), kUpToDateText, ""},
      {"the same version", reply(200, answer("0.2.0", download)), kUpToDateText, ""},
      {"an older version", reply(200, answer("0.1.9", download)), kUpToDateText, ""},
      {"a pre-release of this version", reply(200, answer("0.2.0-rc.1", download)), kUpToDateText, ""},
      {"a newer version", reply(200, answer("0.3.0", download)), std::nullopt, ""},
      {"a newer build of the same version with a pre-release", reply(200, answer("0.2.1-beta", download)),
       std::nullopt, ""},
      {"an error status", reply(500, "{}"), kUpdateCheckFailedText,
       "update check: the update service answered with status 500"},
      {"a redirect", redirect, kUpdateCheckFailedText, "update check: the update service answered with status 302"},
      {"not JSON", reply(200, "<html>"), kUpdateCheckFailedText, "update check: the update service's answer is not JSON"},
      {"not an object", reply(200, "[]"), kUpdateCheckFailedText,
       "update check: the update service's answer is not an object"},
      {"no signature", reply(200, R"({"version":"0.3.0","url":"https://downloads.orvanta.test/a"})"),
       kUpdateCheckFailedText, "update check: the update description has no text \"signature\""},
      {"a plain http download", reply(200, answer("0.3.0", "http://downloads.orvanta.test/a")), kUpdateCheckFailedText,
       "update check: the update's download address must use https"},
      {"no entry for this platform",
       reply(200, R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c"}}})"),
       kUpdateCheckFailedText, "update check: the update description has no entry for darwin-x86_64"},
      {"a version that isn't one", reply(200, answer("v0.3", download)), kUpdateCheckFailedText,
       "update check: the update's version v0.3 is not a semantic version"},
  };
  for (const auto& row : rows) {
    // Each row runs manual and then periodic. The warning is expected in both modes, even when the
    // periodic check shows nothing.
    for (bool manual : {true, false}) {
      SCOPED_TRACE(row.name + (manual ? " (manual)" : " (periodic)"));
      service.set_default(std::string(kEndpointPath), row.endpoint);
      // A capture made inside each round, read for this round's updater records.
      test::LogCapture lines;
      check(manual);
      auto shown = dialogs();
      if (!row.notice) {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].dialog.title, "Update available");
      } else if (manual) {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].dialog.title, "Orvanta");
        EXPECT_EQ(shown[0].dialog.message, *row.notice);
        EXPECT_TRUE(shown[0].dialog.buttons.empty());
        EXPECT_EQ(shown[0].dialog.kind, platform::DialogKind::Info);
        EXPECT_FALSE(shown[0].dialog.parent);
      } else {
        EXPECT_TRUE(shown.empty());
      }
      std::vector<std::string> warnings;
      for (const auto& r : lines.records())
        if (r.target == kLogUpdater) warnings.push_back(fmt::format("{}", log_level_name(r.level)) + " " + r.text);
      if (row.warning.empty()) {
        EXPECT_TRUE(warnings.empty());
      } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("WARN " + row.warning)) << warnings[0];
      }
      close_all_dialogs();
    }
  }
  // No row fetched the archive: questions were only closed, never answered.
  EXPECT_EQ(service.count("/orvanta-0.3.0.tar.gz"), 0u);
}

TEST_F(Updates, AnUpdaterEntryWithoutAUsableKeyIsNotSetUp) {
  // A null pubkey means the key is erased. The others are present but not usable: not text, empty,
  // ASCII blanks, or U+3000, which counts as blank as well.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> rows = {
      {"missing", nullptr}, {"not text", 42}, {"empty", ""}, {"blanks", " \t\n"}, {"an ideographic space", "\u3000"},
  };
  for (const auto& [name, pubkey] : rows) {
    SCOPED_TRACE(name);
    if (pubkey.is_null())
      updater_entry().erase("pubkey");
    else
      updater_entry()["pubkey"] = pubkey;
    // Without a key a periodic check stays silent. A manual one tells the user that updates are
    // not set up.
    check(false);
    EXPECT_TRUE(dialogs().empty());
    check(true);
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].dialog.message, kUpdatesNotSetUpText);
    close_all_dialogs();
  }
  // Replacing the whole entry with a string, not an object, also gives the not-set-up notice.
  updater_entry() = "not an object";
  check(true);
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0].dialog.message, kUpdatesNotSetUpText);
  EXPECT_EQ(service.count(""), 0u);
  // A missing or unusable key is not logged as a warning.
  EXPECT_TRUE(updater_lines(LogLevel::Warn).empty());
}

TEST_F(Updates, RestartNowInstallsTheSignedBuildAndRestarts) {
  // The platforms form, and an archive host that redirects to a mirror.
  std::string signature = publish(new_build(), "timestamp:1700000000 file:orvanta.tar.gz version:0.3.0", "/mirror.tar.gz");
  auto redirect = reply(302, "");
  redirect.headers["Location"] = "https://mirror.orvanta.test/mirror.tar.gz";
  // The announced download path only redirects. Downloads follow a 302 to another https host,
  // unlike the endpoint check.
  service.set_default("/orvanta-0.3.0.tar.gz", redirect);
  // The platforms form: url and signature sit under the "darwin-x86_64" key, beside a pub_date.
  nlohmann::json answer = {
      {"version", "0.3.0"},
      {"pub_date", "2026-01-01T00:00:00Z"},
      {"platforms", {{"darwin-x86_64", {{"url", std::string(kDownloads) + "/orvanta-0.3.0.tar.gz"}, {"signature", signature}}}}}};
  service.set_default(std::string(kEndpointPath), reply(200, answer.dump()));

  check(false);
  auto question = dialogs();
  ASSERT_EQ(question.size(), 1u);
  EXPECT_EQ(question[0].dialog.title, "Update available");
  EXPECT_EQ(question[0].dialog.message, "Orvanta 0.3.0 is available. Download it and restart?");
  EXPECT_EQ(question[0].dialog.buttons, (std::vector<std::string>{"Restart now", "Later"}));
  EXPECT_FALSE(question[0].dialog.parent);

  answer_first();
  // Installing ends in a restart request, which comes from a background task, so it is waited for.
  ASSERT_TRUE(eventually([&] { return app->restart_requests() == 1; }));
  auto after = tree(install);
  EXPECT_EQ(after["orvanta"], "new build (755)");
  EXPECT_EQ(after["web-extension/libext.so"], "new extension (644)");
  // Three entries: orvanta, web-extension and web-extension/libext.so. Nothing from the old build
  // remains.
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(nothing_left_over());
  // The app asks for a restart, not an exit.
  EXPECT_TRUE(app->exit_requests().empty());
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(updater_lines(LogLevel::Error).empty());
  // The mirror was fetched exactly once, through the redirect.
  EXPECT_EQ(service.count("/mirror.tar.gz"), 1u);
}

TEST_F(Updates, EveryFailedInstallIsToldAndLeavesTheInstalledBuildAsItWas) {
  // A second key in the same folder. Its signatures are well formed, but the configured pubkey
  // does not match them.
  auto other_key = test::minisign_generate(root.path() / "keys", "other");
  // Incompressible, so the published archive exceeds kTestDownloadCap.
  std::string big = incompressible(kTestDownloadCap + 1000);
  struct Row {
    std::string name;
    // Runs before the offer, and may replace what publish serves at the path.
    std::function<std::string()> prepare;  // publishes and returns the signature to announce
    std::string error;                     // the logged error
    // Defaults to the path publish uses, so most rows keep it.
    std::string url = std::string(kDownloads) + "/orvanta-0.3.0.tar.gz";
  };
  auto path = std::string("/orvanta-0.3.0.tar.gz");
  std::vector<Row> rows = {
      {"a signature that fails",
       [&] {
         std::string signature = publish(new_build());
         std::string body = test::read_whole_file(root.path() / "published" / "update.tar.gz");
         // One byte in the middle is changed after signing. The size stays the same, so only the
         // signature check can catch it.
         body[body.size() / 2] ^= 0x20;
         service.set_default(path, reply(200, body));
         return signature;
       },
       "the update's signature does not match the downloaded file"},
      {"another key", [&] { return publish(new_build(), "version:0.3.0", path, &other_key); },
       "the update is signed with another key"},
      {"another version", [&] { return publish(new_build(), "version:0.3.1"); },
       "the update's signature is for version 0.3.1, not 0.3.0"},
      {"no version", [&] { return publish(new_build(), "timestamp:1700000000"); },
       "the update's signature names no version"},
      {"a file outside its folder", [&] { return publish({tar_file("orvanta", "x", 0755), tar_file("../escape", "x")}); },
       "the update archive would write outside its folder: ../escape"},
      {"a link outside its folder",
       [&] { return publish({tar_file("orvanta", "x", 0755), tar_link("lib", "../../lib")}); },
       "the update archive holds a link leaving its folder: lib"},
      {"a device file",
       [&] { return publish({tar_file("orvanta", "x", 0755), {"null", TarEntry::Kind::CharDevice, "", 0666}}); },
       "the update archive holds a special file: null"},
      {"no program", [&] { return publish({tar_file("readme", "x")}); }, "the update holds no program orvanta"},
      {"a program that is a link", [&] { return publish({tar_file("real", "x", 0755), tar_link("orvanta", "real")}); },
       "the update holds no program orvanta"},
      {"a program that can't run", [&] { return publish({tar_file("orvanta", "x", 0644)}); },
       "the update holds no program orvanta"},
      {"a download cut short",
       [&] {
         // 200000 incompressible bytes. The reply below is cut after 50000 of them.
         std::string signature = publish({tar_file("orvanta", incompressible(200000), 0755)});
         auto cut = reply(200, test::read_whole_file(root.path() / "published" / "update.tar.gz"));
         cut.cut_after = 50000;
         service.set_default(path, cut);
         return signature;
       },
       "downloading the update failed: Transferred a partial file"},
      {"a download over the size limit", [&] { return publish({tar_file("orvanta", big, 0755)}); },
       fmt::format("downloading the update failed: the answer is larger than {} bytes", kTestDownloadCap)},
      {"a missing download",
       [&] {
         std::string signature = publish(new_build());
         service.set_default(path, reply(404, "gone"));
         return signature;
       },
       "downloading the update failed: the update's download answered with status 404"},
      {"a redirect to plain http",
       [&] {
         std::string signature = publish(new_build());
         auto to_http = reply(302, "");
         to_http.headers["Location"] = "http://mirror.orvanta.test/orvanta.tar.gz";
         service.set_default(path, to_http);
         return signature;
       },
       "downloading the update failed: Unsupported protocol"},
      {"six redirects",
       [&] {
         std::string signature = publish(new_build(), "version:0.3.0", "/final.tar.gz");
         // n = 0 sends the path to /hop1, and n = 1 to 5 send /hopn to /hop(n+1). That is six
         // redirects before /hop6 serves the archive, one more than the download will follow.
         for (int n = 0; n < 6; ++n) {
           auto hop = reply(302, "");
           hop.headers["Location"] = fmt::format("https://mirror.orvanta.test/hop{}", n + 1);
           service.set_default(n == 0 ? path : fmt::format("/hop{}", n), hop);
         }
         service.set_default("/hop6", reply(200, test::read_whole_file(root.path() / "published" / "update.tar.gz")));
         return signature;
       },
       "downloading the update failed: Number of redirects hit maximum amount"},
      {"a signature that isn't Base64", [&] { return std::string("not base64!"); },
       "the update's signature is not Base64 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture lines;
    // prepare runs first, as the argument, so the archive is served before the endpoint announces
    // it.
    offer("0.3.0", row.prepare(), row.url);
    check(false);
    answer_first();
    // The failure notice replaces the question as the one open dialog.
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }));
    EXPECT_EQ(dialogs()[0].dialog.title, "Orvanta");
    EXPECT_EQ(dialogs()[0].dialog.message, kUpdateInstallFailedText);
    std::vector<std::string> errors;
    for (const auto& r : lines.records())
      if (r.target == kLogUpdater && r.level == LogLevel::Error) errors.push_back(r.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "update install: " + row.error);
    // Every failure leaves the old build byte for byte and mode for mode.
    EXPECT_EQ(tree(install), before);
    EXPECT_TRUE(nothing_left_over());
    // The ../escape entry was not written into the folder holding the install folder.
    EXPECT_FALSE(std::filesystem::exists(install.parent_path() / "escape"));
    close_all_dialogs();
  }
  EXPECT_EQ(app->restart_requests(), 0);
}

// A full disk, as the file-size limit produces it: writes beyond the limit fail (EFBIG) the way
// they fail on a full file system, first while downloading, then while unpacking.
TEST_F(Updates, AFullDiskFailsTheInstallAndLeavesTheInstalledBuildAsItWas) {
  // Each row's archive size picks the stage that hits the limit.
  struct Row {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  std::vector<Row> rows = {
      {"while downloading", {tar_file("orvanta", incompressible(300000), 0755)},
       "update install: downloading the update failed: writing the download failed: File too large"},
      {"while unpacking", {tar_file("orvanta", std::string(2000000, 'z'), 0755)},
       "update install: unpacking the update failed: Write failed: File too large"},
  };
  // The limit is saved so it can be restored after each round.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that crossing the limit makes writes fail with EFBIG instead of killing
  // the test process.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    offer("0.3.0", publish(row.entries));
    test::LogCapture lines;
    // Checking before the limit is lowered lets the question appear normally.
    check(false);
    struct rlimit small = saved;
    // The limit covers the whole process, so the install's writes are the ones it stops.
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    answer_first();
    // The result is kept, and the limit restored, before any assertion can end the test with the
    // limit still lowered.
    bool told = eventually([&] { return dialogs().size() == 1; });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(told);
    EXPECT_EQ(dialogs()[0].dialog.message, kUpdateInstallFailedText);
    std::vector<std::string> errors;
    for (const auto& r : lines.records())
      if (r.target == kLogUpdater && r.level == LogLevel::Error) errors.push_back(r.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], row.error);
    EXPECT_EQ(tree(install), before);
    EXPECT_TRUE(nothing_left_over());
    close_all_dialogs();
  }
  ::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(app->restart_requests(), 0);
}

TEST_F(Updates, InstallsRunOneAtATimeAndASecondRestartNowFindsTheUpdateInPlace) {
  std::string signature = publish(new_build());
  // The download takes a moment, so that the second install starts while the first runs.
  auto slow = reply(200, test::read_whole_file(root.path() / "published" / "update.tar.gz"), std::chrono::milliseconds(300));
  service.set_default("/orvanta-0.3.0.tar.gz", slow);
  offer("0.3.0", signature);
  // Two picks of "Check for Updates…", each with its own question.
  spawn_manual_update_check(*app);
  spawn_manual_update_check(*app);
  ASSERT_TRUE(eventually([&] { return dialogs().size() == 2; }));
  auto questions = dialogs();
  ASSERT_TRUE(app->answer_dialog(questions[0].id, 0));
  ASSERT_TRUE(app->answer_dialog(questions[1].id, 0));
  // Both answers lead to a restart request.
  ASSERT_TRUE(eventually([&] { return app->restart_requests() == 2; }));
  // One download only. The second install finds the new build already in place rather than
  // fetching it again.
  EXPECT_EQ(service.count("/orvanta-0.3.0.tar.gz"), 1u);
  EXPECT_EQ(tree(install)["orvanta"], "new build (755)");
  EXPECT_TRUE(nothing_left_over());
  EXPECT_TRUE(dialogs().empty());
}

// The program file of the builds in the kill tests: a start script (as packagers ship one) that
// runs the real program beside it, in the build it belongs to.
constexpr std::string_view kStartScript =
    "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/orvanta-real\" \"$@\"\n";

// The child half of the kill tests: installs an update into the install folder it is given and,
// at the named point of the install, says so and waits to be killed.
TEST_F(Updates, ChildInstallUntilKilled) {
  // Both variables come from UpdateKilled::run. Without them this test does nothing.
  const char* dir = std::getenv("ORV_UPDATE_KILL_DIR");
  const char* at = std::getenv("ORV_UPDATE_KILL_STAGE");
  if (dir == nullptr || at == nullptr) GTEST_SKIP() << "run by UpdateKilled";
  // The start script, a build marker, the extension, and a share folder with 300 files. After the
  // carry-over the tree holds 307 entries.
  std::vector<TarEntry> entries = {tar_file("orvanta", std::string(kStartScript), 0755), tar_file("build", "new"),
                                   tar_dir("web-extension"), tar_file("web-extension/libext.so", "new extension"),
                                   tar_dir("share")};
  for (int i = 0; i < 300; ++i) entries.push_back(tar_file(fmt::format("share/{}", i), "x"));
  std::string signature = publish(entries);
  std::string stop_at = at;
  // At the chosen stage the callback prints "at <stage>", flushes so the parent sees it, and
  // pauses until SIGKILL. exchange is turned off when ORV_UPDATE_KILL_RENAMES is set.
  platform::SignedUpdater updater({.executable = std::filesystem::path(dir) / "orvanta",
                                   .http = http_client(),
                                   .max_download_bytes = kTestDownloadCap,
                                   .stage =
                                       [&](std::string_view stage) {
                                         if (stage != stop_at) return;
                                         std::printf("at %s\n", stop_at.c_str());
                                         std::fflush(stdout);
                                         while (true) ::pause();
                                       },
                                   .exchange = std::getenv("ORV_UPDATE_KILL_RENAMES") == nullptr});
  // The updater settings come from the fixture's context, with current version 0.2.0.
  auto config = updater_config(app->state<ContextState>()->context.config, "0.2.0");
  ASSERT_TRUE(config);
  auto installed = updater.download_and_install(
      *config, {"0.3.0", std::string(kDownloads) + "/orvanta-0.3.0.tar.gz", signature}, {});
  ASSERT_TRUE(installed) << installed.error();
  // An install that completes never stopped at the stage it was asked to stop at.
  FAIL() << "the install never reached " << stop_at;
}

// A real SIGKILL of a process installing an update, at each point of the install; then the
// program is started from the install path, as the person's desktop entries start it (their Exec
// line is that path): one whole build runs, the old one or the new one, never a mix, and its
// start removes what the install left. The real program sits in the old build beside the start
// script (hard-linked from this build's), and the update carries it over into the new one.
struct UpdateKilled : ::testing::Test {
  struct Row {
    std::string stage;
    // Set means the child is run with exchange disabled, so the switch is made by renames.
    bool renames;      // the switch where the file system can't exchange two entries
    bool link_before;  // the install path is already a link (an update was installed before)
    // Whether the new build, rather than the old, is expected to run after the kill.
    bool switched;
  };
  void run(const std::vector<Row>& rows) {
    // Below ctest's limit for the test (300 s), which would leave the programs it started running;
    // a busy machine needs more than the minute the rounds take on a quiet one.
    auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(270);
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
    };
    // Used only as ORVANTA_URL for the started program.
    test::FakeService service;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.stage + (row.renames ? " (renames)" : " (exchange)") + (row.link_before ? " from a link" : ""));
      test::TempDir root;
      auto apps = root.path() / "apps";
      auto install = apps / "orvanta";
      auto old_build = install;
      if (row.link_before) {
        // As after an earlier install, the install path is a relative link into a previous work
        // folder's tree.
        old_build = apps / ".orvanta-update-orvanta-Prev12" / "tree";
        std::filesystem::create_directories(old_build);
        std::filesystem::create_directory_symlink(".orvanta-update-orvanta-Prev12/tree", install);
      }
      std::filesystem::create_directories(old_build / "web-extension");
      test::write_whole_file(old_build / "orvanta", std::string(kStartScript));
      std::filesystem::permissions(old_build / "orvanta", std::filesystem::perms(0755));
      std::error_code ec;
      // The real binary is hard-linked, or copied where a link cannot be made. The tree reads skip
      // its contents.
      std::filesystem::create_hard_link(ORV_ORVANTA_PATH, old_build / "orvanta-real", ec);
      if (ec) std::filesystem::copy_file(ORV_ORVANTA_PATH, old_build / "orvanta-real");
      test::write_whole_file(old_build / "build", "old");
      test::write_whole_file(old_build / "web-extension" / "libext.so", "old extension");
      // notes.txt is not in the archive, yet it is expected in the new build too, so the install
      // carries it over.
      test::write_whole_file(old_build / "notes.txt", "kept");

      ProcessOptions o;
      o.program = ORV_DESKTOP_TESTS_PATH;
      // Reruns this test binary, limited to the child test.
      o.args = {"--gtest_filter=Updates.ChildInstallUntilKilled"};
      o.env_set = {{"ORV_UPDATE_KILL_DIR", install.string()}, {"ORV_UPDATE_KILL_STAGE", row.stage}};
      if (row.renames) o.env_set.emplace_back("ORV_UPDATE_KILL_RENAMES", "1");
      o.stdout_mode = StdioMode::Capture;
      o.stderr_mode = StdioMode::Null;
      auto installer = Child::spawn(o);
      ASSERT_TRUE(installer) << installer.error();
      std::string out;
      std::string wanted = "at " + row.stage + "\n";
      // Reads until the stage line appears or the budget runs out. poll waits at most 200 ms per
      // pass.
      while (out.find(wanted) == std::string::npos && left().count() > 0) {
        pollfd p{(*installer)->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read((*installer)->stdout_fd(), buffer, sizeof buffer);
        // End of file or a read error means the child ended without reaching the stage.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
      }
      ASSERT_NE(out.find(wanted), std::string::npos) << out;
      (*installer)->kill(SIGKILL);
      (*installer)->wait();

      auto work_folders = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(apps))
          n += entry.path().filename().string().starts_with(platform::kUpdateWorkPrefix) ? 1 : 0;
        return n;
      };
      // The killed install leaves its own work folder. With a previous link, the Prev12 folder
      // also carries the prefix, which makes two.
      ASSERT_EQ(work_folders(), row.link_before ? 2u : 1u) << "the install's work folder is there";

      // The start, as a desktop entry's "Exec=<install>/orvanta" makes it.
      auto home = root.path() / "home";
      ProcessOptions start;
      start.program = install / "orvanta";
      // Display, session bus and prefixed variables are removed, so the program sees only the ones
      // set below.
      start.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
      start.env_unset_prefixes = {"ORVANTA_", "XDG_", "AGENT_", "CUA_"};
      // HOME points inside the temporary root, and leak detection is turned off for the started
      // program.
      start.env_set = {{"HOME", home.string()}, {"ORVANTA_URL", service.url()}, {"SHELL", "/bin/sh"},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
      start.stdout_mode = StdioMode::Null;
      start.stderr_mode = StdioMode::Null;
      auto program = Child::spawn(start);
      ASSERT_TRUE(program) << program.error();
      // It runs the real program (the script has handed over) and has removed what the install left.
      std::filesystem::path running;
      bool started = test::eventually(
          [&] {
            // /proc/<pid>/exe shows orvanta-real only after the script has exec'd it. The wait
            // also needs the program's start to have removed the leftovers.
            running = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", (*program)->pid()), ec);
            return !ec && running.filename() == "orvanta-real" && platform::update_leftovers(install).empty();
          },
          std::max(left(), std::chrono::milliseconds(1)));
      // Read before kill_all, so it shows whether the program was still alive on its own.
      bool still_running = !(*program)->try_wait().has_value();
      (*program)->kill_all(std::chrono::seconds(5));
      std::vector<std::string> leftovers;
      for (const auto& path : platform::update_leftovers(install)) leftovers.push_back(path.string());
      ASSERT_TRUE(started) << "running " << running << "; left over: " << fmt::format("{}", fmt::join(leftovers, ", "));
      EXPECT_TRUE(still_running);

      // The build it runs is the one the install path leads to, whole.
      auto build = running.parent_path();
      // Resolving the install path must lead to the folder of the running binary, so the path and
      // the running build agree.
      EXPECT_EQ(std::filesystem::canonical(install / "orvanta").parent_path(), build);
      // orvanta-real is listed without its contents.
      auto now = tree(build, {"orvanta-real"});
      EXPECT_EQ(now["orvanta"], std::string(kStartScript) + " (755)");
      EXPECT_EQ(now["notes.txt"], "kept (644)");
      if (row.switched) {
        EXPECT_EQ(now["build"], "new (644)");
        EXPECT_EQ(now["web-extension/libext.so"], "new extension (644)");
        EXPECT_EQ(now["share/299"], "x (644)");
        // 307 entries: the 305 from the archive plus the carried-over orvanta-real and notes.txt.
        EXPECT_EQ(now.size(), 307u);
      } else {
        EXPECT_EQ(now["build"], "old (644)");
        EXPECT_EQ(now["web-extension/libext.so"], "old extension (644)");
        // Six entries: orvanta, orvanta-real, build, web-extension, web-extension/libext.so and
        // notes.txt.
        EXPECT_EQ(now.size(), 6u);
      }
    }
  }
};

TEST_F(UpdateKilled, AtEveryStageFromAFolderOneWholeBuildStarts) {
  std::vector<Row> rows;
  // Each of these stages is killed with renames, and the old build is expected to start.
  for (const char* stage : {"work-folder", "downloaded", "unpacking", "carrying-over", "tree-ready", "linked"})
    rows.push_back({stage, true, false, false});
  // Once switched, the new build must start.
  rows.push_back({"switched", true, false, true});
  // The exchange switch is tried at linked and at switched.
  rows.push_back({"linked", false, false, false});
  rows.push_back({"switched", false, false, true});
  run(rows);
}

TEST_F(UpdateKilled, AtEveryStageFromALinkOneWholeBuildStarts) {
  std::vector<Row> rows;
  for (const char* stage : {"work-folder", "downloaded", "unpacking", "carrying-over", "tree-ready", "linked"})
    rows.push_back({stage, true, true, false});
  rows.push_back({"switched", true, true, true});
  run(rows);
}

}  // namespace
}  // namespace orv::app
