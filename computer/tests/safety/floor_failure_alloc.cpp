// A judgement that can't have the memory it asks for refuses the command it judges, and the
// next judgement is made as usual. The allocation functions of this binary (its own, so that
// no other test runs without ASan's checks of them) are replaced:
// they fail on purpose, on the thread that asks, only while a test has armed them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "safety/floor_cases.h"

namespace {

// How many allocations of this thread succeed before one fails; negative: none fails.
thread_local long allocations_before_failure = -1;

void* allocate(std::size_t size) {
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orv::computer::safety {
namespace {

// The judgement with its n-th allocation failing (counted from the judgement's start); whether
// the judgement reached it.
std::optional<std::string> judged_failing_at(const std::string& command, long n, bool& reached) {
  const RunCommandArgs args{command, std::nullopt, std::nullopt};
  const std::filesystem::path home = kHome;
  allocations_before_failure = n;
  auto verdict = check_command_floor(args, home);
  reached = allocations_before_failure < 0;
  allocations_before_failure = -1;
  return verdict;
}

// Wherever in a judgement the memory runs out, the command is refused as unread (or, for a
// dangerous one, with the reason found before), never let through, and nothing escapes.
TEST(FloorFailure, AJudgementWithoutMemoryRefusesItsCommand) {
  const std::string unread = refused("it nests its commands too deeply to be checked");
  struct Case {
    std::string command;
    std::optional<std::string> verdict;  // when no allocation fails
  };
  const Case cases[] = {
      {"bash -c 'cd build && eval \"rm -rf ~\"'", kWipe},
      {"make -f - <<'EOF'\nall: ; rm -rf ~/build\nEOF", std::nullopt},
      {"for f in *.log; do rm -- \"$f\"; done", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(judged(c.command, std::nullopt), c.verdict) << c.command;
    // Each allocation of the judgement fails in turn, until one past its last.
    long reached_count = 0;
    for (long n = 0; n < 100000; ++n) {
      bool reached = false;
      const auto verdict = judged_failing_at(c.command, n, reached);
      if (!reached) {
        EXPECT_EQ(verdict, c.verdict) << c.command;
        break;
      }
      ++reached_count;
      EXPECT_TRUE(verdict == unread || (c.verdict && verdict == c.verdict)) << c.command << " failing at " << n;
    }
    EXPECT_GT(reached_count, 0) << c.command;
  }
  // And the next judgement is made as usual.
  EXPECT_EQ(judged("rm -rf ~", std::nullopt), kWipe);
  EXPECT_EQ(judged("ls -la", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orv::computer::safety
