// The agent-desktop engine's own time for one full get_window_state: a 600-control tree and a
// 2880 x 1800 window picture. The helper is an in-process stand-in whose work (building the
// replies, writing the picture file) is left out of the timing, so what is measured is the
// engine and the relay's picture job: reply reading, token minting, tree text, element list,
// picture decode with its shrink to 1280 x 800, and the JPEG that is posted. The processor time
// is the whole process's (the engine decodes the picture on a thread of its own), beside the
// wall time.
#include <benchmark/benchmark.h>

#include <fstream>

#include "command/screenshot_job.h"
#include "common/image.h"
#include "engine/agent_desktop_engine.h"
#include "engine/step_helpers.h"
#include "orv/temp.h"

namespace {

using namespace orv::computer::engine;
using orv::Json;

Json big_tree() {
  Json root = {{"role", "window"}, {"name", "Orders"}, {"children", Json::array()}};
  for (int g = 0; g < 30; ++g) {
    Json group = {{"role", "group"}, {"name", "Section " + std::to_string(g)}, {"children", Json::array()}};
    for (int i = 0; i < 20; ++i) {
      int n = g * 20 + i;
      group["children"].push_back({{"role", i % 3 ? "button" : "textfield"},
                                   {"name", "Control number " + std::to_string(n)},
                                   {"value", i % 3 ? Json(nullptr) : Json("Some typed value " + std::to_string(n))},
                                   {"ref_id", "@e" + std::to_string(n)},
                                   {"available_actions", {"press", "focus"}},
                                   {"states", {"enabled"}}});
    }
    root["children"].push_back(std::move(group));
  }
  return root;
}

std::string screenshot_png() {
  orv::RasterImage image;
  image.width = 2880;
  image.height = 1800;
  image.channels = 3;
  image.pixels.resize(std::size_t(image.width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 3];
      p[0] = std::uint8_t(x * 7 + y);
      p[1] = std::uint8_t((x / 24 + y / 18) % 2 ? 230 : 30);
      p[2] = std::uint8_t((x ^ y) & 0xff);
    }
  }
  return orv::encode_png(image).value();
}

// Answers like agent-desktop; the time spent here is paused.
class InProcessHelper final : public DesktopCliRunner {
 public:
  InProcessHelper(benchmark::State* state, Json tree, std::string png)
      : state_(state), tree_(std::move(tree)), png_(std::move(png)) {}

  Envelope run(DesktopCliRequest request) override {
    state_->PauseTiming();
    Envelope reply;
    reply.ok = Json(true);
    const std::string& command = request.args[0];
    if (command == "snapshot") {
      reply.data = {{"app", "Orders"}, {"window", {{"title", "All orders"}}}, {"tree", tree_}};
    } else if (command == "list-windows") {
      reply.data = Json::parse(R"([{"id":"w-7","pid":501,"app_name":"Orders","title":"All orders","visible":true,
                                    "is_focused":true,"bounds":{"x":0,"y":25,"width":1440,"height":900}}])");
    } else if (command == "screenshot") {
      std::ofstream(request.args.back(), std::ios::binary) << png_;
    }
    state_->ResumeTiming();
    return reply;
  }

 private:
  benchmark::State* state_;
  Json tree_;
  std::string png_;
};

void BM_GetWindowState600Controls2880x1800(benchmark::State& state) {
  auto helper = std::make_shared<InProcessHelper>(&state, big_tree(), screenshot_png());
  AgentDesktopEngine engine(std::filesystem::path("agent-desktop"), helper);
  (void)engine.start({});
  const Json args = {{"window_id", 7}};
  for (auto _ : state) {
    auto out = engine.perform("get_window_state", args, {});
    if (!out || out->failed || !out->image || out->structured->at("elements").size() != 600) {
      state.SkipWithError("the read didn't give 600 controls and a picture");
      break;
    }
    auto posted = orv::computer::run_blocking_job(std::move(*out));
    if (!posted.image) {
      state.SkipWithError("the picture couldn't be made");
      break;
    }
    benchmark::DoNotOptimize(posted);
  }
}
BENCHMARK(BM_GetWindowState600Controls2880x1800)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same read without the picture: the token, text and element work alone.
void BM_GetWindowState600ControlsNoPicture(benchmark::State& state) {
  auto helper = std::make_shared<InProcessHelper>(&state, big_tree(), std::string());
  AgentDesktopEngine engine(std::filesystem::path("agent-desktop"), helper);
  (void)engine.start({});
  const Json args = {{"window_id", 7}, {"include_screenshot", false}};
  for (auto _ : state) {
    auto out = engine.perform("get_window_state", args, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GetWindowState600ControlsNoPicture)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// The engine's picture work alone: decode 2880 x 1800 with its shrink to 1280 x 800.
void BM_FitPicturePng2880x1800(benchmark::State& state) {
  auto folder = orv::unique_temp_path("orv-bench-").value();
  std::ofstream(folder / "shot.png", std::ios::binary) << screenshot_png();
  for (auto _ : state) {
    auto image = fit_picture(folder / "shot.png", 1280);
    benchmark::DoNotOptimize(image);
  }
  orv::remove_tree_quietly(folder);
}
BENCHMARK(BM_FitPicturePng2880x1800)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
