// Verifying a 100 MB update as the installer does (key and signature read, the global
// signature, the BLAKE2b-512 prehash of the file and its Ed25519 signature), beside Debian's
// `minisign -V` on the same file and signature, in one run. The file is written in 16 KiB pieces,
// as a download lands, and is in the page cache for both (it was just written and signed). Also
// the older, non-prehashed form for comparison.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "orv/process.h"
#include "platform/minisign.h"
#include "temp_dir.h"
#include "update_fixtures.h"

namespace {

using namespace orv;

constexpr std::size_t kUpdateSize = 100 * 1000 * 1000;
constexpr std::size_t kDownloadPiece = 16 * 1024;

// Written the way a download is: one write of at most 16 KiB at a time.
void write_as_downloaded(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("can't write " + path.string());
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, std::min(kDownloadPiece, bytes.size() - at));
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("can't write " + path.string());
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct Fixture {
  Fixture() {
    std::string bytes(kUpdateSize, '\0');
    std::mt19937_64 random(18);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    write_as_downloaded(file, bytes);
    key = test::minisign_generate(dir.path(), "bench");
    prehashed = test::minisign_sign(key, file, "version:0.3.0");
    test::write_whole_file(dir.path() / "prehashed.minisig", prehashed);
    legacy = test::minisign_sign(key, file, "version:0.3.0", true);
  }
  test::TempDir dir{"orv-update-bench-"};
  std::filesystem::path file = dir.path() / "update.tar.gz";
  test::MinisignKey key;
  std::string prehashed;
  std::string legacy;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The installer's whole check; false when anything in it fails.
bool verify_as_installer(const std::string& signature_text) {
  const Fixture& f = fixture();
  auto key = platform::parse_minisign_public_key(f.key.pubkey_base64);
  auto signature = platform::parse_minisign_signature(signature_text);
  if (!key || !signature || !platform::verify_minisign_envelope(*key, *signature)) return false;
  int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = platform::verify_minisign_file(*key, *signature, fd).has_value();
  ::close(fd);
  return ok;
}

bool minisign_verify() {
  const Fixture& f = fixture();
  ProcessOptions options;
  options.program = "/usr/bin/minisign";
  options.args = {"-V", "-q", "-p", f.key.public_file.string(), "-m", f.file.string(), "-x",
                  (f.dir.path() / "prehashed.minisig").string()};
  auto run = run_process(options);
  return run && run->success();
}

void BM_VerifyPrehashed(benchmark::State& state) {
  (void)fixture();  // made (and signed) outside the timing
  for (auto _ : state) {
    if (!verify_as_installer(fixture().prehashed)) {
      state.SkipWithError("file signature");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateSize));
}
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MinisignVerify(benchmark::State& state) {
  (void)fixture();
  for (auto _ : state) {
    if (!minisign_verify()) {
      state.SkipWithError("minisign -V failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateSize));
}
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The two side by side, rounds alternated so that the machine's load falls on both alike: the
// median wall time of each and their ratio (goal: at most 1.0).
void BM_VerifyBesideMinisign(benchmark::State& state) {
  constexpr int kRounds = 15;
  (void)fixture();
  std::vector<double> ours, theirs;
  auto ms_of = [](auto&& run) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = run();
    return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      double a = ms_of([] { return verify_as_installer(fixture().prehashed); });
      double b = ms_of([] { return minisign_verify(); });
      if (a < 0 || b < 0) {
        state.SkipWithError("a check failed");
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours);
  state.counters["minisign_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_VerifyBesideMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_VerifyLegacy(benchmark::State& state) {
  (void)fixture();
  for (auto _ : state) {
    if (!verify_as_installer(fixture().legacy)) {
      state.SkipWithError("file signature");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateSize));
}
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
