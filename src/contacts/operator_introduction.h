// Introductions between two people in one room and the common receiving step: a received
// payload is stored as an inbound introduction, verified, and accepted or declined on the
// user's answer. The QR bitmap, the QR window and the camera scan live here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera.h"
#include "platform/error.h"
#include "platform/qr_code.h"

namespace operator_introduction {

inline constexpr std::string_view payload_too_large = "QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view payload_not_json = "QR_PAYLOAD_NOT_JSON";
inline constexpr std::string_view dialog_result_invalid = "ACCEPT_DIALOG_RESULT_INVALID:";
inline constexpr std::size_t payload_max_bytes = 65536;

inline constexpr std::string_view question_caption = "Ferrolin";
// What the accept question's box answers.
inline constexpr int answer_yes = 6;
inline constexpr int answer_no = 7;

// Where the receiving steps report and how they ask.
struct Console {
    std::ostream& out;
    // Shows a yes/no question (caption, text) and returns answer_yes, answer_no or another
    // number when the box could not be shown.
    std::function<int(std::string_view caption, std::string_view text)> ask;
};

// The accept question for an introduction from `from_seat_id`.
std::string question_text(std::string_view from_seat_id, std::string_view introduction_id);

// Stores `payload` in Introductions/Inbound as scan-<uuid>.json, verifies it, asks, and
// accepts or declines. The stored file stays whatever the answer.
error::Status receive_invitation_payload(std::string_view payload, const Console& console);

inline constexpr std::string_view qr_payload_too_large = "NATIVE_QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view qr_dimension_invalid = "NATIVE_QR_DIMENSION_INVALID";
inline constexpr std::string_view qr_scale_invalid = "NATIVE_QR_SCALE_INVALID";
inline constexpr std::string_view qr_bitmap_too_large = "NATIVE_QR_BITMAP_TOO_LARGE";
inline constexpr std::string_view qr_bitmap_length_invalid = "NATIVE_QR_BITMAP_LENGTH_INVALID";
inline constexpr std::string_view text_not_utf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view scan_timeout = "QR_SCAN_TIMEOUT";
inline constexpr std::string_view frame_too_short = "CAMERA_FRAME_TOO_SHORT";
inline constexpr int bitmap_side_max = 768;
inline constexpr std::chrono::seconds scan_limit{120};
inline constexpr std::chrono::milliseconds scan_pause{40};

// The 24-bit bottom-up bitmap of `symbol` with a quiet zone of 4 modules, at most 768
// pixels a side.
error::Result<std::string> bitmap(const qr_code::Symbol& symbol);
// Beside the introduction file: its extension replaced by "native-qr.bmp".
std::filesystem::path bitmap_path(const std::filesystem::path& introduction_file);

// Shows the QR code of the introduction file at `path` in a window until the user closes
// it, after saving its bitmap beside the file. `show` opens the window from the bitmap file
// and blocks until it is closed; `shown` is called once it is on screen.
using ShowWindow = std::function<error::Status(const std::filesystem::path& bitmap, int side,
                                               const std::function<void()>& shown)>;
error::Status display_qr_native(const std::filesystem::path& path, const Console& console,
                                const ShowWindow& show);

// A frame as an 8-bit grey image: each pixel the mean of its red, green and blue values.
error::Result<std::vector<std::uint8_t>> grey(const camera::Frame& frame);

// Looks for a QR code in the camera's frames until `limit` passes and receives the first
// payload found. `open` opens the camera.
using OpenCamera = std::function<error::Result<std::unique_ptr<camera::Camera>>()>;
error::Status scan_ferrolin(const Console& console, const OpenCamera& open,
                            std::chrono::steady_clock::duration limit = scan_limit);

// Introductions/Inbound of the data directory.
error::Result<std::filesystem::path> inbound_directory();

}  // namespace operator_introduction
