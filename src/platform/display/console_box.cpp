/*
 * Each function first asks whether a display is available. If so, it makes sure the Qt application
 * exists and goes through the active message box presenter; otherwise it uses the terminal.
 */
#include "platform/display/console_box.h"

#include <iostream>
#include <string>

#include "platform/display/display.h"
#include "platform/display/message_box.h"
#include "platform/display/qt_application.h"

namespace console_box {

namespace {

int terminal_question(std::string_view caption, std::string_view text) {
    std::cerr << caption << ": " << text << " [y/n] " << std::flush;
    std::string line;
    // End of input counts as unanswered, not as no.
    if (!std::getline(std::cin, line)) return unanswered;
    // The match is exact and there is no second try: "Y" or an empty line gives unanswered.
    if (line == "y" || line == "yes") return yes;
    if (line == "n" || line == "no") return no;
    return unanswered;
}

}  // namespace

void show_error(std::string_view caption, std::string_view text) {
    if (!display::available()) {
        std::cerr << caption << ": " << text << '\n' << std::flush;
        return;
    }
    qt_application::ensure();
    message_box::active().show(nullptr, {std::string(caption), std::string(text), message_box::Icon::error,
                                         message_box::Buttons::ok, message_box::Answer::ok});
}

int ask_yes_no(std::string_view caption, std::string_view text) {
    if (!display::available()) return terminal_question(caption, text);
    qt_application::ensure();
    auto answer = message_box::active().show(
        nullptr, {std::string(caption), std::string(text), message_box::Icon::question,
                  message_box::Buttons::yes_no, message_box::Answer::yes});
    // Closing the box without a choice comes back as no, so this path does not return unanswered.
    return answer == message_box::Answer::yes ? yes : no;
}

}  // namespace console_box
