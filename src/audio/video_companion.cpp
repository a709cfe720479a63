/*
 * Finds the installed companion program, starts it and connects it to the running call. The
 * installation is checked first, then a pipe server is created, and the child gets the pipe's name
 * through its environment. After a short wait that shows whether the child stayed up, the server,
 * the child, the view and the command sender are handed over to the pipe code. Each step that
 * fails ends the launch with its own error.
 */
#include "audio/video_companion.h"

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/video_pipe.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/local_app_data.h"

namespace video_companion {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int call_control_protocol = 1;
constexpr int windows_pipe_protocol = 1;

std::unexpected<error::Error> refuse(std::string_view text) {
    return error::fail(std::string(text));
}

// A JSON number written as a non-negative integer: 1.0, "1" and true are not 1.
bool is_integer(const json& object, std::string_view key, std::uint64_t expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == expected;
}

// Both protocol numbers must match exactly, so a companion with a higher number is refused just
// like one with a lower number.
bool compatible(const json& product) {
    if (!product.is_object()) return false;
    const auto name = product.find("product");
    if (name == product.end() || !name->is_string() ||
        name->get_ref<const std::string&>() != "nordquill-video")
        return false;
    return is_integer(product, "call_control_protocol", call_control_protocol) &&
           is_integer(product, "windows_pipe_protocol", windows_pipe_protocol);
}

// The companion's folder once its description file says it speaks our protocol.
error::Result<fs::path> installation() {
    const auto base = local_app_data::folder();
    // A relative base would make the companion's path depend on the current directory.
    if (!base || !base->is_absolute()) return refuse(message::location_unavailable);
    const auto folder = *base / programs_folder / companion_folder;
    const auto text = files::read(folder / product_file, product_file_cap_bytes);
    if (!text) {
        // A file that big is there but is no description of a companion.
        const bool too_large = text.error().text() == "FILE_TOO_LARGE";
        // Any read failure other than the size cap is reported as not installed.
        return refuse(too_large ? message::details_invalid : message::not_installed);
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before use.
    const auto product = json::parse(*text, nullptr, false);
    if (product.is_discarded()) return refuse(message::details_invalid);
    // Valid JSON that names another product or lacks a field also ends here, with the update
    // message.
    if (!compatible(product)) return refuse(message::pipe_update_needed);
    // Selects the overload that does not throw; a failed lookup gives false and counts as a
    // missing executable.
    std::error_code ignored;
    if (!fs::is_regular_file(folder / executable, ignored)) return refuse(message::executable_missing);
    return folder;
}

}  // namespace

error::Status launch(std::shared_ptr<voice_call::SharedView> view, voice_call::Sender commands) {
    const auto folder = installation();
    if (!folder) return std::unexpected(folder.error());
    // Created before the child is spawned, because the child's environment has to contain the
    // pipe's name.
    auto server = video_pipe::Server::create();
    if (!server) return refuse(message::connection_failed);
    const std::map<std::string, std::string> overrides{
        {std::string(variable::pipe), "1"},
        {std::string(variable::named_pipe), server->name},
        {std::string(variable::no_attach_console), "1"},
    };
    auto child = child_process::spawn({.program = *folder / executable,
                                       .arguments = {},
                                       .environment = child_process::environment(overrides),
                                       .directory = *folder});
    if (!child) return refuse(message::could_not_open);
    // Blocks the caller for the delay. Without it, a child that quits at once would still look
    // alive to the check below.
    std::this_thread::sleep_for(startup_check_delay);
    // Two results are separate here: the check itself may fail, or it may succeed and say that the
    // child has exited.
    const auto exited = child_process::try_wait(child->pid);
    if (!exited) return std::unexpected(exited.error());
    if (*exited) return refuse(message::closed_during_startup);
    // Everything is moved in, so server, child, view and commands must not be used after this
    // call.
    video_pipe::Server::attach(std::move(*server), std::move(*child), std::move(view), std::move(commands));
    return {};
}

}  // namespace video_companion
