// Verifying a 100 MB update as the installer does (key and signature read, the global
// signature, the BLAKE2b-512 prehash of the file and its Ed25519 signature), beside Debian's
// `minisign -V` on the same file and signature, in one run. The file is in the page cache for
// both (it was just written and signed). Also the older, non-prehashed form for comparison.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "orv/process.h"
#include "platform/minisign.h"
#include "temp_dir.h"
#include "update_fixtures.h"

namespace {

using namespace orv;

constexpr std::size_t kUpdateSize = 100 * 1000 * 1000;

struct Fixture {
  Fixture() {
    std::string bytes(kUpdateSize, '\0');
    std::mt19937_64 random(18);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    test::write_whole_file(file, bytes);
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

void verify_as_installer(benchmark::State& state, const std::string& signature_text) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto key = platform::parse_minisign_public_key(f.key.pubkey_base64);
    auto signature = platform::parse_minisign_signature(signature_text);
    if (!key || !signature || !platform::verify_minisign_envelope(*key, *signature)) {
      state.SkipWithError("envelope");
      break;
    }
    int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = platform::verify_minisign_file(*key, *signature, fd).has_value();
    ::close(fd);
    if (!ok) {
      state.SkipWithError("file signature");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateSize));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify_as_installer(state, fixture().prehashed); }
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MinisignVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  ProcessOptions options;
  options.program = "/usr/bin/minisign";
  options.args = {"-V", "-q", "-p", f.key.public_file.string(), "-m", f.file.string(), "-x",
                  (f.dir.path() / "prehashed.minisig").string()};
  for (auto _ : state) {
    auto run = run_process(options);
    if (!run || !run->success()) {
      state.SkipWithError("minisign -V failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUpdateSize));
}
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_VerifyLegacy(benchmark::State& state) { verify_as_installer(state, fixture().legacy); }
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
