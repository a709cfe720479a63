// Introductions between two people in one room and the common receiving step: a received
// payload is stored as an inbound introduction, verified, and accepted or declined on the
// user's answer. The QR bitmap, the QR window and the camera scan live here too.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/error.h"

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

// Introductions/Inbound of the data directory.
error::Result<std::filesystem::path> inbound_directory();

}  // namespace operator_introduction
