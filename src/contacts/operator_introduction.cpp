/*
 * Turns received introduction payloads into accepted or declined contacts, and shows introductions
 * as QR codes for another device to scan. A scan reduces each camera frame to grey, searches it
 * for QR codes and passes the first non-empty payload to the receiving step. That step stores the
 * payload before verifying it, and asks the user only once verification has succeeded. The display
 * path runs the other way: file text to QR symbol, to a bitmap saved on disk, to a window.
 * Progress goes to the console as KEY=VALUE lines, flushed as each stage completes, while failures
 * return as errors.
 */
#include "contacts/operator_introduction.h"

#include <ostream>
#include <span>
#include <thread>

#include "contacts/inbound_introduction.h"
#include "entry/beta_authority.h"
#include "platform/files.h"
#include "platform/jpeg.h"
#include "platform/local_app_data.h"
#include "platform/random.h"
#include "platform/strict_json.h"

namespace operator_introduction {

namespace {

// Nothing is printed until the acceptance has succeeded, so a PASS line is never followed by an
// error from this step.
error::Status report_accepted(const std::filesystem::path& file, const Console& console) {
    auto accepted = inbound_introduction::accept_introduction(file);
    if (!accepted) return std::unexpected(accepted.error());
    const auto& [relationship, path] = *accepted;
    console.out << "CONTACT_ID=" << relationship.contact_id << '\n'
                << "ACCEPTED_BY_SEAT_ID=" << relationship.accepted_by_seat_id << '\n'
                << "INTRODUCING_SEAT_ID=" << relationship.introducing_seat_id << '\n'
                << "RELATIONSHIP_PATH=" << path.string() << '\n'
                << "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n"
                << "SCAN_FERROLIN_ACCEPT=PASS\n"
                << std::flush;
    return {};
}

error::Status report_declined(const std::filesystem::path& file, const Console& console) {
    auto declined = inbound_introduction::decline_introduction(file);
    if (!declined) return std::unexpected(declined.error());
    console.out << "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n"
                << "INTRODUCTION_DECLINED=TRUE\n"
                << "SCAN_FERROLIN_DECLINE=PASS\n"
                << std::flush;
    return {};
}

constexpr int quiet_zone_modules = 4;
constexpr std::uint32_t header_bytes = 54;
constexpr std::uint32_t pixels_per_metre = 2835;

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

// Writes the lowest byte first, as the bitmap format requires, whatever the byte order of the
// machine.
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The sum can reach 765, so it is formed in a wider type; dividing by 3, rounding down, brings it
// back to at most 255.
std::uint8_t mean(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return static_cast<std::uint8_t>((unsigned(a) + b + c) / 3);
}

// Reads 3 * pixels bytes without checking; the caller must have verified that `rgb` holds them.
std::vector<std::uint8_t> grey_of_rgb(std::string_view rgb, std::size_t pixels) {
    std::vector<std::uint8_t> out(pixels);
    auto bytes = reinterpret_cast<const std::uint8_t*>(rgb.data());
    for (std::size_t i = 0; i < pixels; ++i) out[i] = mean(bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]);
    return out;
}

}  // namespace

// Each module becomes a square of scale by scale pixels, using the largest whole scale that fits.
// A symbol of 21 modules has 29 with its quiet zone: scale 768 / 29 = 26, side 754. Whole scaling
// keeps all modules the same size, at the cost of an image slightly below the maximum.
error::Result<std::string> bitmap(const qr_code::Symbol& symbol) {
    long long modules = symbol.size + 2LL * quiet_zone_modules;
    if (modules <= 0) return error::fail(std::string(qr_dimension_invalid));
    if (modules > bitmap_side_max) return error::fail(std::string(qr_scale_invalid));
    long long scale = bitmap_side_max / modules;
    long long side = modules * scale;
    // Bitmap rows are padded to a multiple of four bytes: a side of 754 needs 2262 bytes and takes
    // 2264.
    long long row_bytes = (3 * side + 3) / 4 * 4;
    long long file_bytes = header_bytes + row_bytes * side;
    if (file_bytes > 0xffffffffLL) return error::fail(std::string(qr_bitmap_too_large));

    std::string out;
    out.reserve(static_cast<std::size_t>(file_bytes));
    out += "BM";
    put32(out, static_cast<std::uint32_t>(file_bytes));
    put32(out, 0);
    put32(out, header_bytes);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(side));
    // A positive height declares the rows bottom-up, which is why the pixel loop below starts at
    // the last row.
    put32(out, static_cast<std::uint32_t>(side));
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(row_bytes * side));
    put32(out, pixels_per_metre);
    put32(out, pixels_per_metre);
    put32(out, 0);
    put32(out, 0);
    for (long long y = side - 1; y >= 0; --y) {
        // Quiet-zone pixels map outside the symbol: at scale 26, y from 0 to 103 gives rows -4 to
        // -1, and y = 104 gives row 0. The range test must come before dark() is asked.
        long long row = y / scale - quiet_zone_modules;
        for (long long x = 0; x < side; ++x) {
            long long column = x / scale - quiet_zone_modules;
            bool inside = row >= 0 && row < symbol.size && column >= 0 && column < symbol.size;
            char value =
                inside && symbol.dark(static_cast<int>(column), static_cast<int>(row)) ? '\0' : '\xff';
            // Blue, green and red are equal, so their order in the file does not matter.
            out.append(3, value);
        }
        out.append(static_cast<std::size_t>(row_bytes - 3 * side), '\0');
    }
    if (static_cast<long long>(out.size()) != file_bytes)
        return error::fail(std::string(qr_bitmap_length_invalid));
    return out;
}

// For example, "scan-1.json" becomes "scan-1.native-qr.bmp"; replace_extension supplies the dot.
std::filesystem::path bitmap_path(const std::filesystem::path& introduction_file) {
    std::filesystem::path out = introduction_file;
    out.replace_extension("native-qr.bmp");
    return out;
}

// The bitmap must be on disk before `show` runs, because the window is opened from that file. OPEN
// is printed from the callback, and CLOSED only when `show` returns without an error.
error::Status display_qr_native(const std::filesystem::path& path, const Console& console,
                                const ShowWindow& show) {
    auto text = files::read(path);
    if (!text) return std::unexpected(text.error());
    if (!beta_authority::valid_utf8(*text)) return error::fail(std::string(text_not_utf8));
    auto symbol = qr_code::encode(*text);
    if (!symbol) return error::fail(std::string(qr_payload_too_large));
    auto image = bitmap(*symbol);
    if (!image) return std::unexpected(image.error());
    auto target = bitmap_path(path);
    if (auto written = files::write_new_whole(target, *image); !written) return written;
    // Repeats the side calculation of bitmap() and must stay in step with it. The division is
    // sound here because bitmap() has already refused sizes that are not positive or exceed the
    // maximum.
    int side = static_cast<int>((symbol->size + 2 * quiet_zone_modules) *
                                (bitmap_side_max / (symbol->size + 2 * quiet_zone_modules)));
    auto shown = show(target, side, [&] {
        console.out << "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\n" << std::flush;
    });
    if (!shown) return shown;
    console.out << "NATIVE_QR_WINDOW=CLOSED\n" << std::flush;
    return {};
}

// Each format's buffer length is checked before its pixels are read, since a camera may deliver a
// truncated frame. Bytes beyond the expected length are ignored.
error::Result<std::vector<std::uint8_t>> grey(const camera::Frame& frame) {
    if (frame.width <= 0 || frame.height <= 0) return error::fail(std::string(frame_too_short));
    std::size_t pixels = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    auto raw = std::span(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()), frame.bytes.size());
    std::string rgb;
    switch (frame.format) {
        case camera::Format::gray:
            if (raw.size() < pixels) return error::fail(std::string(frame_too_short));
            return std::vector<std::uint8_t>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(pixels));
        case camera::Format::mjpeg: {
            auto decoded = jpeg::decode_rgb(raw);
            if (!decoded) return std::unexpected(decoded.error());
            // The scan hands the decoder the frame's own width and height, so a picture of another
            // size would be read with the wrong row length.
            if (decoded->width != frame.width || decoded->height != frame.height)
                return error::fail(std::string(frame_too_short));
            rgb = std::move(decoded->rgb);
            break;
        }
        case camera::Format::yuyv:
            // Two neighbouring pixels share four bytes, and an odd width rounds up: 5 pixels take
            // 3 groups, 12 bytes a row.
            if (raw.size() < static_cast<std::size_t>((frame.width + 1) / 2) * 4 * frame.height)
                return error::fail(std::string(frame_too_short));
            rgb = camera::yuyv_to_rgb(raw, frame.width, frame.height);
            break;
        case camera::Format::nv12:
            // One brightness byte per pixel, then two colour bytes per 2 by 2 block: 640 by 480
            // needs 307200 + 153600 = 460800 bytes.
            if (raw.size() <
                pixels + static_cast<std::size_t>((frame.width + 1) / 2) * 2 * ((frame.height + 1) / 2))
                return error::fail(std::string(frame_too_short));
            rgb = camera::nv12_to_rgb(raw, frame.width, frame.height);
            break;
        case camera::Format::rgb:
        case camera::Format::bgr:
            // The mean does not depend on the order of the three values.
            rgb = frame.bytes;
            break;
    }
    // The only length check for the rgb and bgr formats, and a second one for the converted
    // formats.
    if (rgb.size() < 3 * pixels) return error::fail(std::string(frame_too_short));
    return grey_of_rgb(rgb, pixels);
}

error::Status scan_ferrolin(const Console& console, const OpenCamera& open,
                            std::chrono::steady_clock::duration limit) {
    console.out << "SCAN_FERROLIN=START\nCAMERA_QR_SCAN=START\n" << std::flush;
    auto camera = open();
    if (!camera) return std::unexpected(camera.error());
    console.out << "CAMERA_STREAM_OPEN=PASS\n" << std::flush;
    // The limit counts from here, so time spent opening the camera is not charged to it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return error::fail(std::string(scan_timeout));
        // A camera that stops delivering must not hold the scan past its deadline.
        auto frame = (*camera)->next(deadline);
        if (!frame) {
            // A timeout while waiting for a frame is reported just like the deadline check above;
            // other camera errors pass through unchanged.
            if (frame.error().text() == camera::frame_timeout) return error::fail(std::string(scan_timeout));
            return std::unexpected(frame.error());
        }
        auto image = grey(*frame);
        // A frame that cannot be converted ends the scan instead of being skipped.
        if (!image) return std::unexpected(image.error());
        for (const auto& payload : qr_code::decode({frame->width, frame->height, *image})) {
            if (payload.empty()) continue;
            console.out << "QR_PAYLOAD_DECODED=PASS\n" << std::flush;
            (*camera)->stop();
            // The first non-empty payload decides the outcome: if it is refused, its error is
            // returned and scanning does not resume. The camera is stopped beforehand, so it is
            // not left streaming while the user answers.
            return receive_invitation_payload(payload, console);
        }
        std::this_thread::sleep_for(scan_pause);
    }
}

std::string question_text(std::string_view from_seat_id, std::string_view introduction_id) {
    return "Verified Ferrolin introduction.\n\nFrom seat:\n" + std::string(from_seat_id) +
           "\n\nIntroduction:\n" + std::string(introduction_id) + "\n\nAccept this contact?";
}

error::Result<std::filesystem::path> inbound_directory() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(beta_authority::localappdata_not_available));
    return *data / "Introductions" / "Inbound";
}

// The cheap checks, size and then JSON syntax, come before anything touches the disk. The parsed
// document is discarded, as the later steps work from the stored file.
error::Status receive_invitation_payload(std::string_view payload, const Console& console) {
    if (payload.size() > payload_max_bytes) return error::fail(std::string(payload_too_large));
    if (!strict_json::parse(payload)) return error::fail(std::string(payload_not_json));
    auto folder = inbound_directory();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = files::create_directories(*folder); !made) return made;
    auto file = *folder / ("scan-" + random_source::uuid_v4() + ".json");
    if (auto written = files::write_new_whole(file, payload); !written) return written;

    // A failure here returns before the question, so the user is never asked about an unverified
    // introduction.
    auto presented = inbound_introduction::present_introduction(file);
    if (!presented) return std::unexpected(presented.error());
    const auto& introduction = presented->introduction.introduction;
    console.out << "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
                << "INTRODUCING_SEAT_ID=" << introduction.from_seat_id << '\n'
                << "INTRODUCTION_ID=" << introduction.introduction_id << '\n'
                << std::flush;

    int answer =
        console.ask(question_caption, question_text(introduction.from_seat_id, introduction.introduction_id));
    if (answer == answer_yes) return report_accepted(file, console);
    if (answer == answer_no) return report_declined(file, console);
    // Any other answer neither accepts nor declines; the number is appended to the error, so 0
    // gives "ACCEPT_DIALOG_RESULT_INVALID:0".
    return error::fail(std::string(dialog_result_invalid) + std::to_string(answer));
}

}  // namespace operator_introduction
