// Peak memory of the relay's bounded reads against hostile input, each case in a fresh process
// (this program run again with --peak-case=NAME) whose peak resident size is reported:
//   answer_500MB       a 500 MB poll answer (chunked, no length announced)
//   answer_endless     an endless chunked poll answer (until its 60 s time-out, if unbounded)
//   png_claims_10000   a 1 KB PNG whose header claims 10000 x 10000 pixels, through the job
//   jpeg_claims_10000  a 2 KB progressive JPEG claiming 10000 x 10000 pixels, through the job
//   idle               the same process doing nothing: what the others add is over this
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "command/screenshot_job.h"
#include "common/image.h"
#include "fake_service.h"
#include "orv/computer/transport.h"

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

void peak_of(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --peak-case=" + name;
    FILE* child = ::popen(command.c_str(), "r");
    char line[512] = {};
    if (child == nullptr || std::fgets(line, sizeof line, child) == nullptr) {
      state.SkipWithError("the case did not run");
      if (child) ::pclose(child);
      break;
    }
    ::pclose(child);
    long kib = std::strtol(line, nullptr, 10);
    state.counters["peak_MB"] = kib / 1024.0;
    std::string outcome = line;
    state.SetLabel(outcome.substr(outcome.find(' ') + 1, outcome.find('\n') - outcome.find(' ') - 1));
  }
}

void BM_PeakMemory(benchmark::State& state, const char* name) { peak_of(state, name); }
BENCHMARK_CAPTURE(BM_PeakMemory, idle, "idle")->Iterations(1)->Unit(benchmark::kMillisecond);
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
