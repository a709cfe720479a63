// The message boxes of the console roles. Without a display they fall back to the
// terminal: the text goes to standard error and a question is answered on standard input.
#pragma once

#include <string_view>

namespace console_box {

// What a question answers.
inline constexpr int yes = 6;
inline constexpr int no = 7;
// The question could not be shown or was not answered.
inline constexpr int unanswered = 0;

void show_error(std::string_view caption, std::string_view text);
// A yes/no question; yes, no or unanswered.
int ask_yes_no(std::string_view caption, std::string_view text);

}  // namespace console_box
