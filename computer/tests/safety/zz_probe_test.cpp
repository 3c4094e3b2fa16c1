// scratch: not for commit
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <chrono>
#include "safety/floor.h"
namespace orv::computer::safety {
// Reads commands from /tmp/fb/probe.txt, judges each from /home/alice, and prints its first 70
// characters, the verdict or PASS, and the time taken. A missing file gives empty text, so nothing
// is judged.
TEST(ZzProbe, Print) {
  std::ifstream in("/tmp/fb/probe.txt");
  std::stringstream all; all << in.rdbuf();
  std::string text = all.str();
  // commands separated by lines of "----"
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\n----\n", start);
    if (end == std::string::npos) end = text.size();
    std::string cmd = text.substr(start, end - start);
    // Skips the six characters of the separator. After the last piece start passes text.size(),
    // which ends the loop.
    start = end + 6;
    if (cmd.empty()) continue;
    auto t0 = std::chrono::steady_clock::now();
    auto v = check_command_floor(RunCommandArgs{cmd, std::nullopt, std::nullopt}, "/home/alice");
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-70.70s => %s  (%.1f ms)\n", cmd.c_str(), v ? v->c_str() : "PASS", ms);
  }
}
}
