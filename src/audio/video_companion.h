// Starting the separately installed companion video program: its installation is checked,
// a private connection is made for it, and it is started with that connection's name in its
// environment. Every failure comes back as one sentence for the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "calling/voice_call.h"
#include "platform/error.h"

namespace video_companion {

namespace message {
inline constexpr std::string_view location_unavailable = "Windows application location is unavailable.";
inline constexpr std::string_view not_installed =
    "Install the Olvane-enabled Nordquill Video companion first.";
inline constexpr std::string_view details_invalid =
    "Video installation details are invalid. Reinstall the Video companion.";
inline constexpr std::string_view pipe_update_needed =
    "Install the Nordquill Video Windows pipe update to use coordinated call controls.";
inline constexpr std::string_view executable_missing =
    "Video executable is missing. Reinstall the Video companion.";
inline constexpr std::string_view connection_failed =
    "Video's private Windows connection could not be created.";
inline constexpr std::string_view could_not_open = "Video could not open. Check the companion installation.";
inline constexpr std::string_view closed_during_startup =
    "Video closed during startup. Close any other Video window and reopen it from Ferrolin.";
}  // namespace message

// Where the companion lives, under the per-user application folder.
inline constexpr std::string_view programs_folder = "Programs";
inline constexpr std::string_view companion_folder = "NordquillVideoOlvane";
inline constexpr std::string_view product_file = "product.json";
inline constexpr std::string_view executable = "NordquillVideo";
// A description file is a few lines; a bigger one is not a description at all.
inline constexpr std::size_t product_file_cap_bytes = 64 * 1024;

// What the companion finds in its environment on top of ours.
namespace variable {
inline constexpr std::string_view pipe = "NORDQUILL_FERROLIN_PIPE";
inline constexpr std::string_view named_pipe = "NORDQUILL_FERROLIN_NAMED_PIPE";
inline constexpr std::string_view no_attach_console = "ELECTRON_NO_ATTACH_CONSOLE";
}  // namespace variable

// A companion that is gone this soon after its start did not come up.
inline constexpr auto startup_check_delay = std::chrono::milliseconds(150);

// Checks the installation, starts the companion and hands its connection, the view and the
// command sender to the connection's own thread. Returns after about 150 ms plus the time
// to start a process; the error's text is the sentence to show.
error::Status launch(std::shared_ptr<voice_call::SharedView> view, voice_call::Sender commands);

}  // namespace video_companion
