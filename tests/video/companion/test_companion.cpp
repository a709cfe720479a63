// A companion video program for tests. It is installed as the companion's executable and
// reads what to do from companion-test.json in its working folder:
//
//   {"mode": "silent" | "relay" | "follow", "control": PATH, "linger_ms": N,
//    "wait_for_go": true}
//
// It reports to the test over the control socket at PATH: first one JSON line describing how
// it was started (its pid, working folder, arguments, the connection variables and whether
// its standard streams are the null device), then by mode:
//   silent  never connects and ends after linger_ms;
//   relay   connects to the connection it was given (after a "go" line from the test when
//           wait_for_go is set), reports {"connected": ...}, then copies bytes both ways
//           unchanged until either side closes;
//   follow  speaks the protocol itself: asks for the call status every 50 ms and reports each
//           reply whose result differs from the last; a control line "end N" asks to end
//           call N and reports that reply. Ends when either side closes.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lines.h"
#include "platform/local_socket.h"
#include "platform/random.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

bool is_null_device(int fd) {
    struct stat stream {
    }, null{};
    return ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(stream.st_mode) &&
           stream.st_rdev == null.st_rdev;
}

using companion_lines::Lines;

bool send_line(Lines& lines, const std::string& line) {
    return lines.send(line + "\n");
}

json started(int argc) {
    char cwd[4096] = {};
    return {{"pid", ::getpid()},
            {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
            {"arguments", argc - 1},
            {"pipe", env("NORDQUILL_FERROLIN_PIPE")},
            {"named_pipe", env("NORDQUILL_FERROLIN_NAMED_PIPE")},
            {"no_attach_console", env("ELECTRON_NO_ATTACH_CONSOLE")},
            {"null_streams", is_null_device(0) && is_null_device(1) && is_null_device(2)}};
}

// Copies bytes both ways until one side closes.
void relay(local_socket::Connection& pipe, local_socket::Connection& control) {
    std::array<char, 8192> buffer{};
    for (;;) {
        for (auto* from : {&control, &pipe}) {
            auto* to = from == &control ? &pipe : &control;
            if (!from->wait_readable(from == &control ? 0ms : 10ms)) continue;
            const auto got = from->read(buffer);
            if (!got || *got == 0) return;
            if (!to->write(std::string_view(buffer.data(), *got))) return;
        }
    }
}

std::string new_id() {
    auto id = random_source::uuid_v4();
    std::erase(id, '-');
    return id;
}

// One request and its reply line; nothing when the link ended or no reply came.
std::optional<std::string> ask(Lines& pipe, json request) {
    request["protocol"] = "NQV_FERROLIN_V1";
    request["id"] = new_id();
    if (!send_line(pipe, request.dump())) return std::nullopt;
    return pipe.next(10s);
}

void follow(Lines& pipe, Lines& control) {
    json last_result;
    for (;;) {
        const auto order = control.next(50ms);
        if (control.closed()) return;
        if (order && order->starts_with("end ")) {
            const auto reply = ask(pipe, {{"action", "end"}, {"call", order->substr(4)}});
            if (!reply || !send_line(control, *reply)) return;
        }
        const auto reply = ask(pipe, {{"action", "status"}});
        if (!reply) return;
        const auto parsed = json::parse(*reply, nullptr, false);
        const auto result = parsed.is_object() ? parsed.value("result", json()) : json();
        if (result != last_result && !send_line(control, *reply)) return;
        last_result = result;
    }
}

int run(int argc) {
    std::ifstream file("companion-test.json");
    const auto script = json::parse(file, nullptr, false);
    if (!script.is_object()) return 3;
    const auto mode = script.value("mode", "");
    auto connected = local_socket::connect(script.value("control", ""));
    if (!connected) return 4;
    Lines control(std::move(*connected));
    if (!send_line(control, started(argc).dump())) return 5;
    if (mode == "silent") {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.value("linger_ms", 16000)));
        return 0;
    }
    if (script.value("wait_for_go", false) && control.next(30s) != "go") return 6;
    auto linked = local_socket::connect(env("NORDQUILL_FERROLIN_NAMED_PIPE"));
    send_line(control, json{{"connected", linked.has_value()}}.dump());
    if (!linked) return 7;
    Lines pipe(std::move(*linked));
    if (mode == "relay") relay(pipe.connection(), control.connection());
    if (mode == "follow") follow(pipe, control);
    return 0;
}

}  // namespace

int main(int argc, char**) {
    return run(argc);
}
