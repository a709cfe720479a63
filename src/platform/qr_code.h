// The QR encoder and decoder: text to one QR code (Model 2) and QR codes found in an
// 8-bit grey image back to their text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr_code {

// A square of modules, row by row from the top-left; true is dark.
struct Symbol {
    int size = 0;
    std::vector<bool> modules;
    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x]; }
};

// `text` as the most compact single segment, in the smallest version 1 to 40 that holds it
// at error-correction level M, the level then raised as far as that version allows, the
// mask by the standard penalty rule. Nothing when it does not fit version 40.
std::optional<Symbol> encode(std::string_view text);

// An 8-bit grey image, one byte per pixel, rows without padding.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> pixels;
};

// The texts of the QR codes found in `image`, in the order found; codes that do not
// decode are left out.
std::vector<std::string> decode(const GreyImage& image);

}  // namespace qr_code
