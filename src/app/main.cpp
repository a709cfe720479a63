// The process entry: starts the runtime, picks the role from the command line, runs it
// and turns its result into the exit status.
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/console_roles.h"
#include "desktop/desktop.h"
#include "desktop/pairing_desktop.h"
#include "desktop/voice_desktop.h"
#include "entry/beta_authority.h"
#include "platform/error.h"
#include "platform/runtime.h"
#include "platform/settings.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::string_view too_many_arguments = "TOO_MANY_ARGUMENTS";
constexpr std::string_view introduction_file_required = "INTRODUCTION_FILE_REQUIRED";
constexpr std::string_view invitation_file_required = "INVITATION_FILE_REQUIRED";
constexpr std::string_view role_required = "ROLE_REQUIRED";
constexpr std::string_view visual_review_switch = "--visual-review";

// An invitation-file role's failure leaves with its own exit code and no "Error: " line.
struct ExitCode {
    int code;
};
using Outcome = std::variant<error::Status, ExitCode>;

using Arguments = std::span<char*>;

void print_banner() {
    // Owning strings rather than views, because the last line is joined at run time and a view of
    // it would outlive its buffer.
    const std::string lines[] = {
        "FERROLIN_QUODELL=RUNNING",
        "IMPLEMENTATION_STATE=EXPERIMENTAL",
        "PRODUCTION_BUILD_AUTHORITY=NONE",
        "AUTHORITY_ESTABLISHED=FALSE",
        "REAL_AUDIO_ENDPOINT_USED=FALSE",
        "TURN_CONFIGURED=FALSE",
        "STUN_SERVER=" + settings::stun_server(),
    };
    // Each line is flushed on its own, so a reader on a pipe has the banner before the role
    // starts, however long that role then runs.
    for (const auto& line : lines) std::cout << line << '\n' << std::flush;
    std::cout << '\n' << std::flush;
}

// Writes the help to the error stream and returns a failure, so an unknown role ends in
// exit_status with an added "Error: " line and exit status 1.
error::Status usage() {
    std::cerr << "USAGE:\n";
    for (std::string_view role :
         {"add-ferrolin", "scan-ferrolin", "introduction", "present <INTRODUCTION_JSON>",
          "accept <INTRODUCTION_JSON>", "decline <INTRODUCTION_JSON>"})
        std::cerr << "  ferrolin-quodell.exe " << role << '\n';
    std::cerr << std::flush;
    return error::fail(std::string(role_required));
}

// Role words are ASCII, and no other character lower-cases to a letter that appears in
// one, so ASCII lower-casing finds exactly the words a full Unicode mapping would.
std::string lower_case(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A role that takes no argument refuses any.
template <typename Role>
error::Status without_arguments(Arguments rest, Role role) {
    if (!rest.empty()) return error::fail(std::string(too_many_arguments));
    return role(std::cout);
}

// A role that takes exactly one path.
template <typename Role>
error::Status with_path(Arguments rest, std::string_view missing, Role role) {
    if (rest.empty()) return error::fail(std::string(missing));
    if (rest.size() > 1) return error::fail(std::string(too_many_arguments));
    // The two checks above leave exactly one element, so rest[0] exists.
    return role(std::filesystem::path(rest[0]), std::cout);
}

// Runs a role on exactly one path and keeps two kinds of failure apart. A wrong argument count
// stays a Status and leaves with the "Error: " line and 1; only an error from the role itself is
// mapped to its own exit code.
template <typename Role>
Outcome invitation_file_role(Arguments rest, Role role) {
    if (rest.empty()) return error::fail(std::string(invitation_file_required));
    if (rest.size() > 1) return error::fail(std::string(too_many_arguments));
    auto result = role(std::filesystem::path(rest[0]), std::cout);
    if (!result) return ExitCode{console_roles::invitation_exit_code(result.error())};
    return result;
}

// Maps the role word to its handler. The whole command line goes to voice-ui, while rest is what
// follows the word: for "present a.json" it holds just a.json. The three window roles do not look
// at rest, so extra words do not stop them here.
Outcome run_role(std::string_view word, Arguments arguments, Arguments rest) {
    // Checked before any comparison, so a word that is not UTF-8 gets the usage text like any
    // unknown word.
    if (!beta_authority::valid_utf8(word)) return usage();
    std::string role = lower_case(word);
    if (role == "voice-ui") return voice_desktop::run(arguments);
    if (role == "contacts-ui") return pairing_desktop::run();
    if (role == "legacy-contacts-ui") return desktop::run();
    if (role == "create-invitation-file")
        return invitation_file_role(rest, console_roles::create_invitation_file);
    if (role == "review-invitation-file")
        return invitation_file_role(rest, console_roles::review_invitation_file);
    if (role == "copy-invitation") return without_arguments(rest, console_roles::copy_invitation);
    if (role == "paste-invitation") return without_arguments(rest, console_roles::paste_invitation);
    if (role == "add-ferrolin") return without_arguments(rest, console_roles::add_ferrolin);
    if (role == "scan-ferrolin") return without_arguments(rest, console_roles::scan_ferrolin);
    if (role == "introduction") return without_arguments(rest, console_roles::introduction);
    if (role == "present") return with_path(rest, introduction_file_required, console_roles::present);
    if (role == "accept") return with_path(rest, introduction_file_required, console_roles::accept);
    if (role == "decline") return with_path(rest, introduction_file_required, console_roles::decline);
    return usage();
}

Outcome entry(Arguments arguments) {
    // Covers an empty argv as well as a bare program name, and makes arguments[1] below valid.
    if (arguments.size() <= 1) return voice_desktop::run(arguments);
    // Compared as typed, before run_role lower-cases anything, so "--Visual-Review" counts as a
    // role word and ends in usage. Neither this path nor the bare start prints the banner.
    if (std::string_view(arguments[1]) == visual_review_switch) return voice_desktop::run(arguments);
    print_banner();
    // At least two elements are present by now, so subspan(2) is in range; with exactly two it is
    // empty.
    return run_role(arguments[1], arguments, arguments.subspan(2));
}

// An ExitCode is returned as it is, with nothing printed. A Status gives 0 on success, or its
// diagnostic and 1 on failure.
int exit_status(const Outcome& outcome) {
    if (const auto* code = std::get_if<ExitCode>(&outcome)) return code->code;
    const auto& status = std::get<error::Status>(outcome);
    if (status) return 0;
    std::cerr << "Error: " << status.error().diagnostic() << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing may open a file before this: a closed stream's number would go to that file.
    if (!standard_streams::reopen_closed()) return 1;
    // Must come before entry, so that a failed start is reported with its own message and no role
    // runs.
    if (auto started = runtime::build(); !started) {
        std::cerr << "Failed building the Runtime: " << started.error().text() << '\n';
        return 1;
    }
    int status = exit_status(
        error::guarded([&]() -> Outcome { return entry(Arguments(argv, static_cast<std::size_t>(argc))); }));
    // Flushed last, because exit_status may just have written the error line.
    std::cout << std::flush;
    std::cerr << std::flush;
    return status;
}
