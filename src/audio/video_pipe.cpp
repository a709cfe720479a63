#include "audio/video_pipe.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/video_bridge.h"
#include "platform/random.h"

namespace video_pipe {

namespace {

using Clock = std::chrono::steady_clock;

// The companion process as the thread sees it: reaped at most once.
class Companion {
  public:
    explicit Companion(child_process::Child child) : child_(std::move(child)) {}

    pid_t pid() const { return child_.pid; }

    // A failing exit query counts as still running.
    bool exited() {
        if (!reaped_) {
            const auto outcome = child_process::try_wait(child_.pid);
            reaped_ = outcome && outcome->has_value();
        }
        return reaped_;
    }

    void wait_for_exit() {
        if (!reaped_) child_process::wait(child_.pid, Clock::time_point::max());
        reaped_ = true;
    }

  private:
    child_process::Child child_;
    bool reaped_ = false;
};

// Handles one complete line: the reply to write, if any.
std::optional<std::string> answer(std::string_view line, voice_call::SharedView& view,
                                  voice_call::Sender& commands) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) return std::nullopt;
    const auto reply = video_bridge::reply(request, view, commands);
    if (!reply) return std::nullopt;
    return reply->dump() + "\n";
}

// Reads requests and writes replies until the companion goes, the peer closes, a line grows
// too long or a write fails.
void serve(local_socket::Connection& connection, Companion& companion, voice_call::SharedView& view,
           voice_call::Sender& commands) {
    std::string line;
    std::array<char, read_chunk_bytes> buffer{};
    while (!companion.exited()) {
        if (!connection.wait_readable(poll_interval)) continue;
        const auto got = connection.read(buffer);
        if (!got || *got == 0) return;
        for (char byte : std::string_view(buffer.data(), *got)) {
            if (byte != '\n') {
                if (line.size() == max_line_bytes) return;
                line += byte;
                continue;
            }
            const auto reply = answer(line, view, commands);
            line.clear();
            if (reply && !connection.write(*reply)) return;
        }
    }
}

void run(Server server, Companion companion, std::shared_ptr<voice_call::SharedView> view,
         voice_call::Sender commands) {
    std::optional<Server> open(std::move(server));
    const auto window_end = Clock::now() + connect_window;
    while (Clock::now() < window_end && !companion.exited()) {
        auto accepted = open->handle.accept(poll_interval);
        if (!accepted) break;
        if (!*accepted) continue;
        auto& connection = **accepted;
        // One that came and went before its turn leaves the socket to the companion, and
        // anyone but the companion is turned away: the wait goes on.
        if (connection.hung_up() || connection.peer().pid != companion.pid()) continue;
        serve(connection, companion, *view, commands);
        break;
    }
    open.reset();
    companion.wait_for_exit();
}

std::string random_hex() {
    auto uuid = random_source::uuid_v4();
    std::erase(uuid, '-');
    return uuid;
}

}  // namespace

error::Result<Server> Server::create() {
    auto path = local_socket::private_path(std::string(name_prefix) + random_hex());
    if (!path) return std::unexpected(path.error());
    auto listener = local_socket::Listener::listen(*path);
    if (!listener) return std::unexpected(listener.error());
    return Server{path->string(), std::move(*listener)};
}

void Server::attach(Server server, child_process::Child child, std::shared_ptr<voice_call::SharedView> view,
                    voice_call::Sender commands) {
    // Never joined: the thread ends once the companion has exited, or with the process.
    std::thread(run, std::move(server), Companion(std::move(child)), std::move(view), std::move(commands))
        .detach();
}

}  // namespace video_pipe
