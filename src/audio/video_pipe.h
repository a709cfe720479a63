// The companion video program's private connection: a local socket with a fresh random
// name that only this user (and root) can reach, and the thread that serves the companion's
// one connection over it, one JSON request per line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "calling/voice_call.h"
#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/local_socket.h"

namespace video_pipe {

inline constexpr std::string_view name_prefix = "NordquillVideo-";
// The companion must connect within this window after the thread starts.
inline constexpr auto connect_window = std::chrono::seconds(15);
// How often the thread looks for a connection, for bytes and for the companion's exit.
inline constexpr auto poll_interval = std::chrono::milliseconds(20);
inline constexpr std::size_t read_chunk_bytes = 2048;
// A longer request line ends the connection, so a client cannot make us buffer without bound.
inline constexpr std::size_t max_line_bytes = 4096;

struct Server {
    std::string name;               // the socket's full path, handed to the companion
    local_socket::Listener handle;  // closed (and its name removed) when the server goes

    // A listening socket "NordquillVideo-" + 32 random hexadecimal digits in the private
    // runtime folder, or the system's error.
    static error::Result<Server> create();

    // Hands the server, the companion, the view and the command sender to a new thread that
    // is detached at once. It waits up to 15 s for the companion (a connection from any other
    // process is closed), serves that one connection, closes the socket and then waits
    // without limit for the companion to exit.
    static void attach(Server server, child_process::Child child,
                       std::shared_ptr<voice_call::SharedView> view, voice_call::Sender commands);
};

}  // namespace video_pipe
