// Pictures of QR codes for tests: a code drawn into a grey picture, that picture as a camera
// frame in each format, the pipeline text of a fake camera that shows it, and our bitmap and
// drawing read back into grey pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"
#include "platform/qr_code.h"

namespace qr_frames {

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    qr_code::GreyImage view() const { return {width, height, pixels}; }
};

// `text`'s QR code, 4 pixels a module with its quiet zone, centred on white.
Grey picture(std::string_view text, int width, int height);
// All white.
Grey blank(int width, int height);
// Each pixel the mean of a (2 radius + 1) square around it.
Grey blurred(const Grey& grey, int radius);

// The picture as the camera would send it in `format` (MJPEG at quality 95).
camera::Frame frame(const Grey& grey, camera::Format format);
// Writes the frame's bytes to `file` and returns the source pipeline that shows it over and over.
std::string camera_pipeline(const camera::Frame& frame, const std::filesystem::path& file);

Grey grey_of_bitmap(const std::string& bmp);
// Our SVG drawing rendered at `scale` pixels a module.
Grey grey_of_svg(const std::string& svg, int scale);

}  // namespace qr_frames
