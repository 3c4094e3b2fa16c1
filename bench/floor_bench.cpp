// The floor on the longest commands the service may send (20,000 characters), shaped to make
// a judgement slow: repeated words that start a pattern, deep nesting, many operators,
// many path segments. Every one must be judged in well under 10 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "safety/floor.h"

using namespace orv::computer;

namespace {

constexpr std::size_t kLimit = 20000;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// piece repeated up to the limit, after the given start.
std::string fill(const std::string& piece, const std::string& start = "") {
  std::string out = start;
  while (out.size() + piece.size() <= kLimit) out += piece;
  return out;
}

struct Shape {
  const char* name;
  std::string command;
};

const std::vector<Shape>& shapes() {
  static const auto* all = new std::vector<Shape>{
      {"remove-item then -recurse", repeat("remove-item ", 766) + repeat("-recurse ", 1200)},
      {"dd words", repeat("dd ", 6666)},
      {"rm words", fill("rm ")},
      {"rm -r options", fill(" -r", "rm")},
      {"rm -rf operands", fill(" a", "rm -rf")},
      {"rm -rf home operands", fill(" ~/x", "rm -rf")},
      {"curl words", fill("curl ")},
      {"curl pipes", fill("curl x | ")},
      {"osascript words", fill("osascript ")},
      {"fork bomb starts", fill(":(){ ")},
      {"colons", fill(":")},
      {"open substitutions", fill("$(")},
      {"open parentheses", fill("(")},
      {"backticks", fill("`")},
      {"escaped backticks", fill("\\`")},
      {"quotes", fill("'\"")},
      {"here-documents", fill("cat <<E\n")},
      {"path segments", fill("a/", "cat ")},
      {"glob segments", fill(".s*/", "cat ~/")},
      {"brackets", fill("[", "cat ~/.")},
      {"eval words", fill("eval ")},
      {"sh -c words", fill("sh -c ")},
      {"echo into sh", fill("echo x | sh | ")},
      {"cd and rm", fill("cd .. ; rm -rf * ; ")},
      {"find words", fill("find ~ -delete ")},
      {"security words", fill("security ")},
      {"do shell script", fill("do shell script \"", "osascript -e '")},
      {"xargs rm", fill("echo ~ | xargs rm -rf | ")},
      {"assignments", fill("a=b=c=")},
      {"ansi-c escapes", fill("\\x41", "echo $'")},
      {"glob stars", fill("*?", "cat ~/.")},
      {"glob brackets after a star", fill("[", "cat ~/.*")},
      {"parameter braces", fill("${")},
      {"arithmetic", fill("$((")},
      {"brace lists", fill("{a,b}", "rm -rf ~/")},
      {"open braces", fill("{", "rm -rf ")},
      {"here-documents into sh", fill("cat <<E | sh\n")},
  };
  return *all;
}

void BM_FloorWorstCase(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  RunCommandArgs args{shape.command, std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto verdict = safety::check_command_floor(args, "/Users/alice");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetLabel(std::string(shape.name) + " (" + std::to_string(shape.command.size()) + " chars)");
}
BENCHMARK(BM_FloorWorstCase)->DenseRange(0, 36)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
