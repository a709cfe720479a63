/*
 * Draws QR codes into grey pictures held in memory and turns them into the bytes a camera would
 * deliver. A picture starts white, gets its dark modules, may be blurred, is encoded in one camera
 * format and is then written to a file that a GStreamer source replays. The last two functions go
 * the other way and read a bitmap or an SVG drawing back into grey pixels. Pixels are stored row
 * by row from the top, one byte each, with 0 for black and 255 for white.
 */
#include "support/qr_frames.h"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include <jpeglib.h>

#include "support/fixtures.h"

namespace qr_frames {

namespace {

// Squeezes full-range grey into the 16 to 235 range of video luma; adding 127 rounds to nearest.
// So 0 gives 16, 128 gives 126 and 255 gives 235.
std::uint8_t video_luma(std::uint8_t grey) {
    return static_cast<std::uint8_t>(16 + (grey * 219 + 127) / 255);
}

// Compresses one scanline at a time, repeating each grey value as R, G and B because the input is
// declared as three-component RGB.
std::string jpeg_of(const Grey& grey) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer itself and sets the final pointer and size in
    // jpeg_finish_compress, so both may be read only after that call. Destroying the compressor
    // does not release the buffer, hence the separate free.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(grey.width);
    info.image_height = static_cast<JDIMENSION>(grey.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(grey.width) * 3);
    while (info.next_scanline < info.image_height) {
        for (int x = 0; x < grey.width; ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = grey.pixels[info.next_scanline * grey.width + x];
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// GStreamer's own layout of raw video: every row of every plane starts at a multiple of 4.
std::string padded(const camera::Frame& frame) {
    struct Plane {
        std::size_t row_bytes;
        int rows;
    };
    // Lists the planes in the order they lie in frame.bytes, with their unpadded row lengths.
    // Chroma is shared by pixel pairs, so odd sizes round up: an NV12 width of 5 has 5 luma bytes
    // and 6 chroma bytes a row.
    std::vector<Plane> planes;
    const std::size_t width = static_cast<std::size_t>(frame.width);
    switch (frame.format) {
        case camera::Format::yuyv:
            planes = {{(width + 1) / 2 * 4, frame.height}};
            break;
        case camera::Format::nv12:
            planes = {{width, frame.height}, {(width + 1) / 2 * 2, (frame.height + 1) / 2}};
            break;
        case camera::Format::rgb:
        case camera::Format::bgr:
            planes = {{width * 3, frame.height}};
            break;
        default:
            planes = {{width, frame.height}};
    }
    std::string out;
    std::size_t at = 0;
    for (const auto& plane : planes)
        for (int row = 0; row < plane.rows; ++row) {
            out += frame.bytes.substr(at, plane.row_bytes);
            // The outer % 4 turns a padding of 4 into 0 for rows that already fit. An RGB row of 5
            // pixels has 15 bytes and gets 1 zero; one of 8 pixels has 24 and gets none.
            out.append((4 - plane.row_bytes % 4) % 4, '\0');
            at += plane.row_bytes;
        }
    return out;
}

}  // namespace

Grey blank(int width, int height) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255)};
}

// Throws when the text does not encode. The picture must be large enough to hold the symbol, as
// the drawing is not clipped.
Grey picture(std::string_view text, int width, int height) {
    auto symbol = qr_code::encode(text);
    if (!symbol) throw std::runtime_error("text too long for a QR code");
    constexpr int scale = 4;
    Grey out = blank(width, height);
    // The 8 extra modules are the quiet zone, 4 on each side. For a 21-module symbol the side is
    // 116, so in a 320 by 240 picture left is 102 and top is 62, and the first module starts 16
    // pixels further in, at 118, 78.
    int side = (symbol->size + 8) * scale;
    int left = (width - side) / 2;
    int top = (height - side) / 2;
    for (int y = 0; y < symbol->size * scale; ++y)
        for (int x = 0; x < symbol->size * scale; ++x)
            if (symbol->dark(x / scale, y / scale))
                out.pixels[static_cast<std::size_t>(top + 4 * scale + y) * width + left + 4 * scale + x] = 0;
    return out;
}

// Reads from the input and writes to a copy, so pixels already blurred never feed into their
// neighbours. The radius must not be negative; 0 returns the picture unchanged.
Grey blurred(const Grey& grey, int radius) {
    Grey out = grey;
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) {
            int sum = 0;
            int count = 0;
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) {
                    int sx = x + dx;
                    int sy = y + dy;
                    // The square is cut off at the borders and the mean taken over what is left:
                    // with radius 1 a corner averages 4 pixels. The centre is always inside, so
                    // count is at least 1.
                    if (sx < 0 || sy < 0 || sx >= grey.width || sy >= grey.height) continue;
                    sum += grey.pixels[static_cast<std::size_t>(sy) * grey.width + sx];
                    ++count;
                }
            out.pixels[static_cast<std::size_t>(y) * grey.width + x] = static_cast<std::uint8_t>(sum / count);
        }
    return out;
}

// Packs the pixels without row padding, which padded() adds later for raw formats. Only the YUV
// formats go through video_luma; grey, RGB and BGR keep the full range.
camera::Frame frame(const Grey& grey, camera::Format format) {
    camera::Frame out{format, grey.width, grey.height, {}};
    const std::size_t pixels = grey.pixels.size();
    switch (format) {
        case camera::Format::gray:
            out.bytes.assign(grey.pixels.begin(), grey.pixels.end());
            break;
        case camera::Format::rgb:
        case camera::Format::bgr:
            for (auto value : grey.pixels) out.bytes.append(3, static_cast<char>(value));
            break;
        case camera::Format::yuyv:
            for (std::size_t i = 0; i < pixels; ++i) {
                out.bytes += static_cast<char>(video_luma(grey.pixels[i]));
                // Each luma byte is followed by one chroma byte, U and V in turn; 0x80 is neutral,
                // so the picture stays colourless.
                out.bytes += '\x80';
            }
            break;
        case camera::Format::nv12:
            for (auto value : grey.pixels) out.bytes += static_cast<char>(video_luma(value));
            // One U and V pair serves four pixels, which makes half a byte a pixel: 640 by 480 has
            // 307200 luma bytes and 153600 chroma bytes. This holds for even widths and heights.
            out.bytes.append(pixels / 2, '\x80');
            break;
        case camera::Format::mjpeg:
            out.bytes = jpeg_of(grey);
            break;
    }
    return out;
}

// multifilesrc delivers a whole file as one buffer, so the file must hold exactly one frame in the
// layout the caps announce. JPEG data has no rows to pad and is written as it is.
std::string camera_pipeline(const camera::Frame& frame, const std::filesystem::path& file) {
    fixtures::write_file(file, frame.format == camera::Format::mjpeg ? frame.bytes : padded(frame));
    // Indexed by the numeric value of the format, so the names must stay in the order of
    // camera::Format.
    static const char* raw[] = {nullptr, "YUY2", "NV12", "GRAY8", "RGB", "BGR"};
    std::string caps = frame.format == camera::Format::mjpeg
                           ? "image/jpeg"
                           : std::string("video/x-raw,format=") + raw[static_cast<int>(frame.format)];
    caps += ",width=" + std::to_string(frame.width) + ",height=" + std::to_string(frame.height) +
            ",framerate=10/1";
    return "multifilesrc location=" + file.string() + " loop=true caps=\"" + caps + "\"";
}

// Expects an uncompressed 24-bit bitmap that is square, as the width also serves as the height.
// The header stores numbers with the lowest byte first, so u32 gathers them from the highest byte
// down.
Grey grey_of_bitmap(const std::string& bmp) {
    auto u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bmp[at + i]);
        return value;
    };
    int side = static_cast<int>(u32(18));
    // Bitmap rows are padded to a multiple of 4 bytes: 29 pixels take 87 bytes and occupy 88.
    std::size_t row = (3 * static_cast<std::size_t>(side) + 3) / 4 * 4;
    Grey out = blank(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            out.pixels[static_cast<std::size_t>(y) * side + x] =
                static_cast<std::uint8_t>(bmp[u32(10) + (side - 1 - y) * row + 3 * x]);
    return out;
}

// Reads only the drawing style matched below and takes the first viewBox number as the size both
// ways. Throws when there is no viewBox.
Grey grey_of_svg(const std::string& svg, int scale) {
    std::smatch box;
    if (!std::regex_search(svg, box, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")))
        throw std::runtime_error("no viewBox");
    int modules = std::stoi(box[1]);
    Grey out = blank(modules * scale, modules * scale);
    // Matches one dark module: a unit square whose absolute corner is its column and row.
    const std::regex square(R"(M(\d+),(\d+)h1v1h-1z)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
        int column = std::stoi((*it)[1]);
        int row = std::stoi((*it)[2]);
        // Fills the module's block of pixels. At scale 3, M4,5 blackens columns 12 to 14 and rows
        // 15 to 17.
        for (int y = 0; y < scale; ++y)
            for (int x = 0; x < scale; ++x)
                out.pixels[static_cast<std::size_t>(row * scale + y) * out.width + column * scale + x] = 0;
    }
    return out;
}

}  // namespace qr_frames
