// The agent-desktop engine's own time for one full get_window_state: a 600-control tree and a
// 2880 x 1800 window picture. The helper is an in-process stand-in whose work (building the
// replies, writing the picture file) is left out of the timing, so what is measured is the
// engine and the relay's picture job: reply reading, token minting, tree text, element list,
// picture decode with its shrink to 1280 x 800, and the JPEG that is posted. Its floor is the
// picture's share alone: the same file decoded and shrunk, and that picture made the JPEG that is
// posted. The read without a picture is timed too (no floor). Milliseconds per read in
// alternated rounds, each figure's minimum, median and maximum; the processor time of the whole
// process per full read (the engine decodes the picture on a thread of its own) beside it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <fstream>

#include "command/screenshot_job.h"
#include "common/image.h"
#include "engine/agent_desktop_engine.h"
#include "engine/step_helpers.h"
#include "orv/temp.h"
#include "rounds.h"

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

using Clock = std::chrono::steady_clock;

// Answers like agent-desktop; the time it spends is kept apart, to be taken out of the reads'.
class InProcessHelper final : public DesktopCliRunner {
 public:
  InProcessHelper(Json tree, std::string png) : tree_(std::move(tree)), png_(std::move(png)) {}

  Envelope run(DesktopCliRequest request) override {
    auto begin = Clock::now();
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
    spent += Clock::now() - begin;
    return reply;
  }
  Clock::duration spent{};

 private:
  Json tree_;
  std::string png_;
};

// Reads of the window through the engine, the helper's own time left out. picture: the whole
// read with the picture and its job; otherwise the read without a picture.
orv::bench::Side read_side(std::string name, AgentDesktopEngine& engine, InProcessHelper& helper, bool picture,
                           double& cpu_seconds) {
  return {std::move(name), [&engine, &helper, picture, &cpu_seconds](int n) -> double {
            const Json args = picture ? Json{{"window_id", 7}} : Json{{"window_id", 7}, {"include_screenshot", false}};
            helper.spent = {};
            timespec cpu_begin{}, cpu_end{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_begin);
            auto begin = Clock::now();
            for (int i = 0; i < n; ++i) {
              auto out = engine.perform("get_window_state", args, {});
              if (!out || out->failed || out->structured->at("elements").size() != 600) return -1;
              if (!picture) continue;
              auto posted = orv::computer::run_blocking_job(std::move(*out));
              if (!posted.image) return -1;
            }
            auto wall = Clock::now() - begin - helper.spent;
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
            cpu_seconds += static_cast<double>(cpu_end.tv_sec - cpu_begin.tv_sec) +
                           static_cast<double>(cpu_end.tv_nsec - cpu_begin.tv_nsec) / 1e9 -
                           std::chrono::duration<double>(helper.spent).count();
            return std::chrono::duration<double>(wall).count();
          }};
}

void BM_GetWindowState600Controls2880x1800(benchmark::State& state) {
  const std::string png = screenshot_png();
  auto helper = std::make_shared<InProcessHelper>(big_tree(), png);
  AgentDesktopEngine engine(std::filesystem::path("agent-desktop"), helper);
  (void)engine.start({});
  auto folder = orv::unique_temp_path("orv-bench-").value();
  std::ofstream(folder / "shot.png", std::ios::binary) << png;
  constexpr orv::bench::RoundsPlan kPlan{11, 3, 1e3};
  double cpu_seconds = 0;
  bool ran = orv::bench::compare_in_rounds(
      state, kPlan,
      {orv::bench::timed("picture_ms",
                         [&] {
                           auto image = fit_picture(folder / "shot.png", 1280);
                           if (!image) return false;
                           orv::computer::ToolOutput out = orv::computer::text_output("");
                           out.image = std::move(*image);
                           return orv::computer::run_blocking_job(std::move(out)).image.has_value();
                         }),
       read_side("window_state_ms", engine, *helper, true, cpu_seconds)});
  if (ran) state.counters["window_state_cpu_ms"] = cpu_seconds * 1e3 / (kPlan.rounds * kPlan.runs_per_round);
  orv::remove_tree_quietly(folder);
}
BENCHMARK(BM_GetWindowState600Controls2880x1800)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read without the picture: the token, text and element work alone.
void BM_GetWindowState600ControlsNoPicture(benchmark::State& state) {
  auto helper = std::make_shared<InProcessHelper>(big_tree(), std::string());
  AgentDesktopEngine engine(std::filesystem::path("agent-desktop"), helper);
  (void)engine.start({});
  double cpu_seconds = 0;
  orv::bench::compare_in_rounds(state, {15, 20, 1e3}, {read_side("no_picture_ms", engine, *helper, false, cpu_seconds)});
}
BENCHMARK(BM_GetWindowState600ControlsNoPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
