// Helpers shared by the desktop engines' steps: preparing a picture file for sending and
// waiting for a job that runs off the step's thread.
// Thread-safety: fit_picture is pure; await_blocking_job may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/thread_group.h"
#include "orv/computer/tool_output.h"
#include "orv/oneshot.h"

namespace orv::computer::engine {

// The largest picture file a helper may leave for a step.
inline constexpr std::size_t kMaxPictureFileBytes = 128 * 1024 * 1024;

// Reads the picture at path (PNG or JPEG, told by its content), shrinking it as it is decoded
// to fit within largest_side x largest_side keeping its aspect ratio (a smaller picture is left
// as it is), and gives its plain RGB pixels with its size, for the relay's picture job to
// encode. Blocking: decoding a large screenshot takes a while.
[[nodiscard]] std::expected<ToolImage, std::string> fit_picture(const std::filesystem::path& path,
                                                                std::uint32_t largest_side);
// The same for a picture already in memory.
[[nodiscard]] std::expected<ToolImage, std::string> fit_picture_bytes(std::string_view bytes, std::uint32_t largest_side);

// Runs job on a thread of the engine's group and waits for it, or until stop. The job runs to
// its end either way (the group's owner waits for it when it goes); the result of a job nobody
// waits for any more is dropped. A job that throws gives nothing.
template <class T, class F>
std::optional<T> await_blocking_job(ThreadGroup& group, F job, std::stop_token stop) {
  auto result = std::make_shared<Oneshot<std::optional<T>>>();
  bool started = group.spawn([result, job = std::move(job)](std::stop_token) mutable {
    std::optional<T> r;
    try {
      r = job();
    } catch (const std::exception&) {
      r.reset();
    }
    result->set(std::move(r));
  });
  if (!started) return std::nullopt;
  auto r = result->wait(stop);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace orv::computer::engine
