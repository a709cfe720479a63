// Camera 0 over GStreamer: the device monitor's first video source, opened in the mode with
// the highest frame rate among the formats we can read, frames fetched one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace camera {

inline constexpr std::string_view no_camera = "CAMERA_NOT_FOUND";
inline constexpr std::string_view no_mode = "CAMERA_FORMAT_UNSUPPORTED";
inline constexpr std::string_view stream_failed = "CAMERA_STREAM_FAILED";
inline constexpr std::string_view frame_timeout = "CAMERA_FRAME_TIMEOUT";
inline constexpr std::string_view frame_invalid = "CAMERA_FRAME_INVALID";

enum class Format { mjpeg, yuyv, nv12, gray, rgb, bgr };

// One frame as the camera sent it; raw formats come with their rows packed (no padding).
struct Frame {
    Format format = Format::gray;
    int width = 0;
    int height = 0;
    std::string bytes;
};

// One mode a camera offers: a format, a size and its best frame rate.
struct Mode {
    Format format = Format::gray;
    int width = 0;
    int height = 0;
    double frames_per_second = 0;
};

// The mode with the highest frame rate; among equal rates the earlier format of Format,
// then the first offered. Nothing when no mode has a format we read.
std::optional<Mode> best_mode(std::span<const Mode> offered);

class Camera {
  public:
    // The first video source of the device monitor, in its best mode, streaming.
    static error::Result<std::unique_ptr<Camera>> open_first();
    // A GStreamer source bin given as pipeline text in place of a device, for tests.
    static error::Result<std::unique_ptr<Camera>> open_pipeline(std::string_view description);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The next frame; waits no longer than `deadline`.
    error::Result<Frame> next(std::chrono::steady_clock::time_point deadline);
    // Ends the stream; also done on destruction.
    void stop();

    struct Pipeline;

  private:
    explicit Camera(std::unique_ptr<Pipeline> pipeline);
    std::unique_ptr<Pipeline> pipeline_;
};

// YUYV (YUY2) and NV12 to packed 8-bit RGB, BT.601 limited range.
std::string yuyv_to_rgb(std::span<const std::uint8_t> bytes, int width, int height);
std::string nv12_to_rgb(std::span<const std::uint8_t> bytes, int width, int height);

}  // namespace camera
