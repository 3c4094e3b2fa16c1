// Peak memory of the relay's bounded reads against hostile input, each case in a fresh process
// (this program run again with --peak-case=NAME) whose peak resident size is reported:
//   answer_500MB       a 500 MB poll answer (chunked, no length announced)
//   answer_endless     an endless chunked poll answer (until its 60 s time-out, if unbounded)
//   png_claims_10000   a 1 KB PNG whose header claims 10000 x 10000 pixels, through the job
//   jpeg_claims_10000  a 2 KB progressive JPEG claiming 10000 x 10000 pixels, through the job
//   idle               the same process doing nothing, the floor: what the others add is over this
// Each case alternates with idle over a few rounds (every run a fresh process); each side's
// minimum, median and maximum peak (MB) are printed, and the case's outcome as the label.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <cstring>
#include <string>

#include "command/screenshot_job.h"
#include "common/image.h"
#include "fake_service.h"
#include "orv/computer/transport.h"
#include "rounds.h"

namespace {

using namespace std::chrono_literals;

std::string small_png_claiming(std::uint32_t w, std::uint32_t h) {
  orv::RasterImage img{64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 13);
  std::string png = orv::encode_png(img).value();
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, w);
  put32(20, h);
  put32(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png.substr(0, 1024);
}

std::string small_progressive_jpeg_claiming(std::uint32_t w, std::uint32_t h) {
  orv::RasterImage img{32, 32, 3, std::vector<std::uint8_t>(32 * 32 * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 29);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.pixels.data(), 32, 0, 32, TJPF_RGB, &out, &size, TJSAMP_444, 90, TJFLAG_PROGRESSIVE);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    if (b(i + 1) == 0xC2) {
      jpeg[i + 5] = static_cast<char>(h >> 8);
      jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>(w >> 8);
      jpeg[i + 8] = static_cast<char>(w & 0xFF);
      break;
    }
    i += 2 + ((std::size_t(b(i + 2)) << 8) | b(i + 3));
  }
  return jpeg;
}

std::string run_answer_case(std::uint64_t bytes) {
  orv::test::FakeService svc;
  auto answer = orv::test::reply(200, std::string(64 * 1024, ' '));
  answer.repeat_to = bytes;
  svc.queue("/api/computer/poll", std::move(answer));
  orv::computer::HttpTransport transport(svc.url());
  auto r = transport.send_json(orv::computer::RelayRequest{{orv::computer::AuthKind::Device, "t"}, 60s,
                                                           orv::Json::object(), std::nullopt,
                                                           orv::computer::Endpoint::Poll});
  return r ? "read" : r.error();
}

std::string run_picture_case(std::string bytes) {
  auto job = orv::computer::encode_screenshot_jpeg(orv::computer::ToolImage{std::move(bytes), "image/png", {}, {}, {}});
  return job ? "made a picture" : "no picture";
}

// Runs one case in this process and prints "<peak KiB> <outcome>".
int run_case(const std::string& name) {
  std::string outcome = "idle";
  if (name == "answer_500MB") outcome = run_answer_case(500'000'000);
  if (name == "answer_endless") outcome = run_answer_case(orv::test::ScriptedAnswer::kEndless);
  if (name == "png_claims_10000") outcome = run_picture_case(small_png_claiming(10000, 10000));
  if (name == "jpeg_claims_10000") outcome = run_picture_case(small_progressive_jpeg_claiming(10000, 10000));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %s\n", usage.ru_maxrss, outcome.c_str());
  return 0;
}

// Runs the case in a fresh process: its peak resident size (MB) and its outcome, or nothing.
std::optional<std::pair<double, std::string>> peak_in_fresh_process(const std::string& name) {
  std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --peak-case=" + name;
  FILE* child = ::popen(command.c_str(), "r");
  char line[512] = {};
  bool read = child != nullptr && std::fgets(line, sizeof line, child) != nullptr;
  if (child) ::pclose(child);
  if (!read) return std::nullopt;
  std::string text = line;
  std::size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::pair(std::strtol(line, nullptr, 10) / 1024.0, text.substr(space + 1, text.find('\n') - space - 1));
}

void BM_PeakMemory(benchmark::State& state, const char* name) {
  constexpr int kRounds = 3;
  std::vector<double> idle_mb, case_mb;
  std::string outcome;
  bool failed = false;
  auto peak = [&](const std::string& which) {
    auto ran = peak_in_fresh_process(which);
    if (!ran) {
      failed = true;
      return 0.0;
    }
    if (which == name) outcome = ran->second;
    return ran->first;
  };
  for (auto _ : state) {
    orv::bench::alternate(kRounds, [&] { return peak("idle"); }, [&] { return peak(name); }, idle_mb, case_mb);
  }
  if (failed) {
    state.SkipWithError("the case did not run");
    return;
  }
  orv::bench::report_against_floor(state, "peak_MB", case_mb, "idle_peak_MB", idle_mb);
  state.SetLabel(outcome);
}
BENCHMARK_CAPTURE(BM_PeakMemory, answer_500MB, "answer_500MB")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, answer_endless, "answer_endless")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, png_claims_10000, "png_claims_10000")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, jpeg_claims_10000, "jpeg_claims_10000")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--peak-case=", 12) == 0) return run_case(argv[i] + 12);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
