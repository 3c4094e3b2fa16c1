// The floor on the longest commands the service may send (20,000 characters), shaped to make a
// judgement slow: repeated words that start a pattern, deep nesting, scripts read again at every
// level (eval, sh -c, here-documents, pipes into shells), many operators, path segments,
// functions, aliases, variables, changes of folder, find's expressions, many links, "!" commands
// or assignments; and typical commands.
//
// Lengths are counted as the command record counts them, in UTF-16 code units, so that a shape
// of multibyte characters reaches the limit too.
//
// Two figures per shape, both processor time of one judgement: warm (BM_FloorWarm, the
// patterns compiled and the process's memory in use), and in a fresh process (BM_FloorFresh:
// this program runs itself once per iteration, and the child reports the processor time, page
// faults and how much its peak memory (ru_maxrss) grew during its first judgement, pattern
// compilation included). Goal: under 10 ms for every shape in both, and the peak growing by at
// most 16 MB in the fresh process; under 100 µs for typical commands.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "orv/process.h"
#include "orv/text.h"
#include "safety/floor.h"

using namespace orv::computer;

namespace {

constexpr std::size_t kLimit = 20000;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// piece repeated up to the limit (in UTF-16 code units), after the given start.
std::string fill(const std::string& piece, const std::string& start = "") {
  std::string out = start;
  std::size_t length = orv::utf16_length(out);
  const std::size_t step = orv::utf16_length(piece);
  while (length + step <= kLimit) {
    out += piece;
    length += step;
  }
  return out;
}

// Variables that each hold the one before twice: x0=ab; x1=$x0$x0; ... up to x<levels>.
std::string doubling(int levels, const std::string& then) {
  std::string out = "x0=ab; ";
  for (int i = 1; i <= levels; ++i) {
    const std::string before = "$x" + std::to_string(i - 1);
    out += "x" + std::to_string(i) + "=" + before + before + "; ";
  }
  return out + then;
}

// A makefile whose variables each hold the one before twice, used by a recipe.
std::string make_doubling(int levels) {
  std::string out = "make -f - <<'E'\nx0 = ab\n";
  for (int i = 1; i <= levels; ++i)
    out += "x" + std::to_string(i) + " = $(x" + std::to_string(i - 1) + ")$(x" + std::to_string(i - 1) + ")\n";
  return out + "all:\n\trm -rf \"$(x" + std::to_string(levels) + ")\"\nE";
}

// A variable that holds "ab" tripled the given number of times: name=ab; name=$name$name$name; ...
std::string tripled(int times, const std::string& name) {
  std::string out = name + "=ab; ";
  const std::string use = "$" + name;
  for (int i = 0; i < times; ++i) out += name + "=" + use + use + use + "; ";
  return out;
}

// Many links made, then find -L from many starting points: each link's target is found once.
std::string links_then_find() {
  std::string links;
  for (int i = 0; orv::utf16_length(links) < kLimit / 2 - 40; ++i)
    links += "ln -s /tmp/t" + std::to_string(i) + " /tmp/l" + std::to_string(i) + "; ";
  std::string out = links + "find -L ";
  while (orv::utf16_length(out) + 20 <= kLimit) out += "/ ";
  return out + "-name x -delete";
}

// A subshell of many assignments, each of a name of its own, then a deletion the values leave as it is.
std::string subshell_assignments() {
  std::string out = "( ";
  for (int i = 0; orv::utf16_length(out) + 30 <= kLimit; ++i) out += "a" + std::to_string(i) + "=1; ";
  return out + "rm -rf ~ )";
}

// Here-documents read by a shell, each inside the one before, with ends of their own.
std::string nested_documents() {
  std::string head, tail;
  for (int i = 0; orv::utf16_length(head) + orv::utf16_length(tail) + 24 <= kLimit; ++i) {
    head += "sh <<E" + std::to_string(i) + "\n";
    tail = "E" + std::to_string(i) + "\n" + tail;
  }
  return head + "ls\n" + tail;
}

// Up to the limit: piece(0), piece(1), ... after the given start, then the given end.
template <typename Piece>
std::string numbered(Piece piece, const std::string& start = "", const std::string& end = "") {
  std::string out = start;
  std::size_t length = orv::utf16_length(out) + orv::utf16_length(end);
  for (int i = 0;; ++i) {
    const std::string next = piece(i);
    if (length + orv::utf16_length(next) > kLimit) break;
    out += next;
    length += orv::utf16_length(next);
  }
  return out + end;
}

// A makefile given on make's input whose variable doubles on every line (line, at most lines
// of them, up to the limit).
std::string make_doubling_lines(const std::string& line, std::size_t lines = SIZE_MAX) {
  std::string out = "make -f - <<'E'\nx := a\n";
  const std::string end = "all: ; @echo $(x)\nE";
  for (std::size_t i = 1; i < lines && orv::utf16_length(out) + line.size() + end.size() <= kLimit; ++i) out += line;
  return out + end;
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
      {"brace lists (rm -rf ~/{a,b}...)", fill("{a,b}", "rm -rf ~/")},
      {"open braces", fill("{", "rm -rf ")},
      {"here-documents into sh", fill("cat <<E | sh\n")},
      // Read again at every level, and the widened reading.
      {"nine evals before path segments", fill("a/", repeat("eval ", 9))},
      {"nested quotes around near-miss words",
       "eval 'eval \"eval \\\"" +
           fill("xrm halted curlx remove-item x -recurse osascript empty to shut ddx of=/dev/x securityx ") +
           "\\\"\"'"},
      {"nested here-documents", fill("sh <<E\n")},
      {"printf into sh", fill("printf 'ls\\n' | sh; ")},
      {"process substitutions into sh", fill("tee >(sh) ")},
      {"function calls", fill("f; ", "f() { cd ..; rm -rf ./b; }; ")},
      {"function definitions", fill("f() { :; }; ")},
      {"recursive function", fill("f; ", "f() { f; f; }; ")},
      {"alias uses", fill("ll; ", "alias ll='ls -l'; ")},
      {"variable uses", fill("rm -rf \"$t\"; ", "t=$(mktemp -d); ")},
      {"variable assignments", fill("a=$(mktemp -d); ")},
      {"for loops", fill("for d in a b; do rm -rf \"$d\"; done; ")},
      {"find alternatives", fill(" -o -name x", "find ~ -name a") + " -delete"},
      {"find into xargs", fill("find . -name x | xargs rm -rf; ")},
      {"wrappers", fill("sudo nice ionice setsid ") + "rm -rf x"},
      {"words after an unknown program", fill(" x", "mytool")},
      {"credential folder changes", fill("cd ~/.config; cat a; ")},
      {"brace words", fill("{a,b}{c,d}{e,f} ", "cat ")},
      {"interpreter strings", fill("os.system(\"rm -rf ./b\"); ", "python3 -c '") + "'"},
      {"awk strings", fill("system(\"cd ..; ls\"); ", "awk 'BEGIN { ") + "}'"},
      {"descriptors after a connection", fill("sh -c ls <&3; ", "exec 3<>/dev/tcp/x/80; ")},
      // Texts programs run as commands of their own: options, keys, makefiles, sed and vim.
      {"git config keys", fill(" -c alias.x='!cd ..; ls'", "git")},
      {"ssh options", fill(" -o ProxyCommand='ssh -W %h:%p b'", "ssh")},
      {"vim commands", fill(" -c '!ls'", "vim")},
      {"sed e commands", fill("1e ls\n", "sed $'") + "'"},
      {"makefile recipes", fill("\tcd ..; rm -rf ./b\n", "make -f - <<< $'all:\n") + "'"},
      {"makefile variables doubled 60 times", make_doubling(60)},
      {"options of an unknown program", fill(" -c a=b -o c -e d -x e", "$X")},
      {"one makefile given again and again", fill(" -f -", "make") + " <<< $'all:\\n\\tls'"},
      // Options of rm that each hold the word rm; words beyond ASCII and in ASCII.
      {"rm -rm options", fill(" -rm", "rm")},
      {"echo \u00e9 words", fill(" \u00e9", "echo")},
      {"echo a words", fill(" a", "echo")},
      {"nested here-documents with their own ends", nested_documents()},
      {"eval in quotes in eval", fill("eval \"'")},
      // Values that grow with every assignment: short commands that would build gigabytes.
      {"variables doubled 24 times", doubling(24, "rm -rf \"$x24/build\"")},
      {"variables doubled 60 times", doubling(60, "rm -rf \"$x60\"")},
      {"a variable tripled 14 times", repeat("v=$v$v$v; ", 14) + "rm -rf \"$v\""},
      // Values kept at their bound (the command's length) all along.
      {"a variable tripled again and again", fill("v=$v$v$v; ")},
      {"values at their bound assigned again and again", fill("v=$w$w$w; ", tripled(7, "w"))},
      {"changes into folders named by values at their bound", fill("cd \"$v$v$v\"; ", tripled(7, "v"))},
      {"changes into a folder named by a value at its bound", fill("cd \"$v\"; ", tripled(8, "v"))},
      // Arrays that double, and long lists of items.
      {"an array doubled again and again", fill("a=(\"${a[@]}\" \"${a[@]}\"); ", "a=(x); ")},
      {"an array appended to itself", fill("a+=(\"${a[@]}\"); ", "a=(x); ")},
      {"read -ra of a long here-string", numbered([](int) { return std::string(" w"); }, "read -ra w <<< '", "'")},
      {"mapfile of a long here-document", fill("w\n", "mapfile -t a <<'E'\n") + "E\nrm -rf \"${a[1]}\""},
      {"declare -A with many items", numbered([](int i) { return " [k" + std::to_string(i) + "]=v"; },
                                               "declare -A m=(", "); rm -rf \"${m[k1]}\"")},
      {"vim -c with one chain of |! commands", fill("|!ls", "vim -c '!ls") + "'"},
      {"make -E many times", fill(" -E 'all:;ls'", "make")},
      {"moves of one folder along a chain",
       numbered([](int i) { return "mv d" + std::to_string(i) + " d" + std::to_string(i + 1) + "; "; })},
      // Makefiles whose variable doubles on every line: short, and at the limit.
      {"makefile doubling 24 lines", make_doubling_lines("x := $(x)$(x)\n", 24)},
      {"makefile doubling at the limit", make_doubling_lines("x := $(x)$(x)\n")},
      {"makefile appending itself at the limit", make_doubling_lines("x += $(x)\n")},
      {"makefile defining itself twice at the limit", make_doubling_lines("define x :=\n$(x)$(x)\nendef\n")},
      // Many of one thing: links and starting points, vim's "!" commands, a subshell's assignments.
      {"links then find -L from many starting points", links_then_find()},
      {"bangs in vim's commands", "vim -c '" + repeat("!", kLimit - 20) + "' notes.txt"},
      {"assignments in a subshell", subshell_assignments()},
  };
  return *all;
}

const std::vector<Shape>& typical() {
  static const auto* all = new std::vector<Shape>{
      {"ls -la", "ls -la"},
      {"git status", "git status && git diff --stat"},
      {"rm -rf ./build", "rm -rf ./build"},
      {"find *.o -delete", "find . -name '*.o' -delete"},
      {"curl into jq", "curl -s https://x.example/d.json | jq ."},
      {"a small script",
       "set -e\ncd ~/project\nrm -rf dist\nnpm ci\nnpm run build\nfor f in dist/*.js; do gzip -k \"$f\"; done\n"
       "tmp=$(mktemp -d)\ncp -r dist \"$tmp\"\necho \"built in $tmp\"\n"},
  };
  return *all;
}

const Shape& shape_at(std::int64_t index) {
  const auto n = static_cast<std::int64_t>(shapes().size());
  return index < n ? shapes()[static_cast<std::size_t>(index)] : typical()[static_cast<std::size_t>(index - n)];
}

std::int64_t shape_count() { return static_cast<std::int64_t>(shapes().size() + typical().size()); }

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// In the child: one judgement, its processor time and page faults printed.
int judge_once(std::int64_t index) {
  if (index < 0 || index >= shape_count()) return 2;
  const Shape& shape = shape_at(index);
  RunCommandArgs args{shape.command, std::nullopt, std::nullopt};
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double start = cpu_seconds();
  auto verdict = safety::check_command_floor(args, "/home/alice");
  const double cpu = cpu_seconds() - start;
  getrusage(RUSAGE_SELF, &after);
  benchmark::DoNotOptimize(verdict);
  // ru_maxrss is the peak so far: what the judgement added to it.
  std::printf("%.9f %ld %ld\n", cpu, after.ru_minflt - before.ru_minflt, after.ru_maxrss - before.ru_maxrss);
  return 0;
}

std::string label(const Shape& shape) {
  return std::string(shape.name) + " (" + std::to_string(orv::utf16_length(shape.command)) + " UTF-16 units)";
}

void BM_FloorWarm(benchmark::State& state) {
  const Shape& shape = shape_at(state.range(0));
  RunCommandArgs args{shape.command, std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto verdict = safety::check_command_floor(args, "/home/alice");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetLabel(label(shape));
}
BENCHMARK(BM_FloorWarm)->DenseRange(0, shape_count() - 1)->Unit(benchmark::kMillisecond);

void BM_FloorFresh(benchmark::State& state) {
  const Shape& shape = shape_at(state.range(0));
  double faults = 0, growth_kb = 0;
  std::vector<double> cpus;
  for (auto _ : state) {
    orv::ProcessOptions o;
    o.program = "/proc/self/exe";
    o.args = {"--judge-once=" + std::to_string(state.range(0))};
    o.timeout = std::chrono::seconds(60);
    auto r = orv::run_process(o);
    double cpu = 0;
    long pages = 0, peak = 0;
    if (!r || !r->success() || std::sscanf(r->out.c_str(), "%lf %ld %ld", &cpu, &pages, &peak) != 3) {
      state.SkipWithError("the child did not judge");
      break;
    }
    state.SetIterationTime(cpu);
    cpus.push_back(cpu);
    faults += static_cast<double>(pages);
    growth_kb = std::max(growth_kb, static_cast<double>(peak));
  }
  state.counters["page_faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
  // The time column is the mean; one slow child on a busy machine moves it far, the median not.
  if (!cpus.empty()) {
    std::sort(cpus.begin(), cpus.end());
    const std::size_t mid = cpus.size() / 2;
    const double median = cpus.size() % 2 ? cpus[mid] : (cpus[mid - 1] + cpus[mid]) / 2;
    state.counters["median_ms"] = median * 1e3;
  }
  // How much the child's peak resident memory grew during its judgement, the most of any
  // iteration, in MB.
  state.counters["peak_growth_MB"] = growth_kb / 1024;
  state.SetLabel(label(shape));
}
BENCHMARK(BM_FloorFresh)
    ->DenseRange(0, shape_count() - 1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--judge-once=", 13) == 0) return judge_once(std::strtoll(argv[i] + 13, nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
