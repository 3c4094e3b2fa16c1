// Verifying a 100 MB update as the installer does (key and signature read, the global
// signature, the BLAKE2b-512 prehash of the file and its Ed25519 signature) beside Debian's
// `minisign -V` on the same file and signature, each timed as a whole process from its start to
// its exit: the installer's check as bench/tools/update_verify.cpp (a program of only what the
// check needs), minisign as itself, both started bare (posix_spawn, waitpid). The file is written
// in 16 KiB pieces, as a download lands, and flushed to disk.
//   warm  the file in the page cache (read whole just before), as right after its download
//   cold  the file's pages dropped from the cache before each run (posix_fadvise DONTNEED), so
//         that each side reads it from the disk; the share of its pages still cached just before
//         a cold run is reported (cold_resident_pct, the mean)
// Rounds alternate the sides (and which goes first), warm and cold; each side's minimum, median
// and maximum are printed, with the ratio of the medians (goal: at most 1.0) for both. The
// installer's own check inside this process, without a process's start, is printed beside them
// (in_process_ms), and so is the older, non-prehashed form (legacy_in_process_ms).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "bare_process.h"
#include "rounds.h"
#include "temp_dir.h"
#include "update_fixtures.h"
#include "updater/minisign.h"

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

// The file's pages dropped from the page cache (it is clean: flushed when written).
void drop_from_cache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The whole file read once, so that its pages are in the cache.
void read_into_cache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// The share of the file's pages in the page cache (mincore), 0 to 1.
double cached_share(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, kUpdateSize, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((kUpdateSize + page - 1) / page);
  double share = 0;
  if (::mincore(map, kUpdateSize, resident.data()) == 0) {
    share = static_cast<double>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) /
            static_cast<double>(resident.size());
  }
  ::munmap(map, kUpdateSize);
  return share;
}

bool installer_process() {
  const Fixture& f = fixture();
  return bench::bare_run(ORV_UPDATE_VERIFY_PATH,
                         {f.key.pubkey_base64, f.file.string(), (f.dir.path() / "prehashed.minisig").string()});
}

bool minisign_process() {
  const Fixture& f = fixture();
  return bench::bare_run("/usr/bin/minisign", {"-V", "-q", "-p", f.key.public_file.string(), "-m", f.file.string(),
                                               "-x", (f.dir.path() / "prehashed.minisig").string()});
}

double ms_of(const std::function<bool()>& run) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = run();
  return ok ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1.0;
}

void BM_VerifyBesideMinisign(benchmark::State& state) {
  constexpr int kRounds = 11;
  const Fixture& f = fixture();  // made (and signed) outside the timing
  std::vector<double> ours_warm, minisign_warm, ours_cold, minisign_cold, in_process, legacy, resident;
  auto cold = [&](const std::function<bool()>& run) {
    drop_from_cache(f.file);
    resident.push_back(cached_share(f.file));
    return ms_of(run);
  };
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      bool ours_first = i % 2 == 0;
      read_into_cache(f.file);
      if (ours_first) ours_warm.push_back(ms_of(installer_process));
      minisign_warm.push_back(ms_of(minisign_process));
      if (!ours_first) ours_warm.push_back(ms_of(installer_process));
      in_process.push_back(ms_of([&] { return verify_as_installer(f.prehashed); }));
      legacy.push_back(ms_of([&] { return verify_as_installer(f.legacy); }));
      if (ours_first) ours_cold.push_back(cold(installer_process));
      minisign_cold.push_back(cold(minisign_process));
      if (!ours_first) ours_cold.push_back(cold(installer_process));
    }
  }
  for (const auto* side : {&ours_warm, &minisign_warm, &ours_cold, &minisign_cold, &in_process, &legacy}) {
    if (std::ranges::any_of(*side, [](double v) { return v < 0; })) {
      state.SkipWithError("a check failed");
      return;
    }
  }
  bench::report_against_floor(state, "ours_warm_ms", ours_warm, "minisign_warm_ms", minisign_warm, "ratio_warm");
  bench::report_against_floor(state, "ours_cold_ms", ours_cold, "minisign_cold_ms", minisign_cold, "ratio_cold");
  bench::report(state, "in_process_ms", in_process);
  bench::report(state, "legacy_in_process_ms", legacy);
  double mean_resident = 0;
  for (double r : resident) mean_resident += r / static_cast<double>(resident.size());
  state.counters["cold_resident_pct"] = 100 * mean_resident;
  state.counters["goal_ratio"] = 1.0;
}
BENCHMARK(BM_VerifyBesideMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
