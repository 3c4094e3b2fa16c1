// Helpers shared by the desktop engines' steps: preparing a picture file for sending and
// waiting for a job that runs off the step's thread.
// Thread-safety: fit_picture_png is pure; await_blocking_job may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "orv/computer/tool_output.h"

namespace orv::computer::engine {

// Reads the picture at path (PNG or JPEG, told by its content), shrinks it to fit within
// largest_side x largest_side keeping its aspect ratio (a smaller picture is left as it is),
// and gives it as Base64 PNG with its size. Blocking: decoding a large screenshot takes a while.
[[nodiscard]] std::expected<ToolImage, std::string> fit_picture_png(const std::filesystem::path& path,
                                                                    std::uint32_t largest_side);

// Runs job on a thread of its own and waits for it, or until stop. The job runs to its end
// either way; the result of a job nobody waits for any more is dropped.
template <class T, class F>
std::optional<T> await_blocking_job(F job, std::stop_token stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> result;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, job = std::move(job)]() mutable {
    std::optional<T> r = job();
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait(lock, stop, [&] { return shared->done; })) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace orv::computer::engine
