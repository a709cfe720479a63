// The test companion installed where the launcher looks for it, and the test's end of the
// control connection over which the companion reports and relays.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/video_companion.h"
#include "companion/lines.h"
#include "platform/local_socket.h"
#include "support/fixtures.h"

namespace companion_fixture {

using nlohmann::json;
using namespace std::chrono_literals;

inline const json compatible_product = {
    {"product", "nordquill-video"}, {"call_control_protocol", 1}, {"windows_pipe_protocol", 1}};

inline std::filesystem::path program() {
    const char* path = std::getenv("FERROLIN_TEST_COMPANION");
    if (!path || !*path) throw std::runtime_error("FERROLIN_TEST_COMPANION is not set");
    return path;
}

inline std::filesystem::path folder_in(const std::filesystem::path& local_app_data) {
    return local_app_data / video_companion::programs_folder / video_companion::companion_folder;
}

// Writes product.json and, unless told otherwise, the companion program with its script.
inline std::filesystem::path install(const std::filesystem::path& local_app_data, const json& script,
                                     const std::string& product = compatible_product.dump(),
                                     bool with_program = true) {
    const auto folder = folder_in(local_app_data);
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / video_companion::product_file, product);
    fixtures::write_file(folder / "companion-test.json", script.dump());
    if (with_program)
        std::filesystem::copy_file(program(), folder / video_companion::executable,
                                   std::filesystem::copy_options::overwrite_existing);
    return folder;
}

// A runtime folder of its own with a short name: a socket's path has room for 107 bytes,
// and the companion's name alone takes 47 of them.
class RuntimeDir {
  public:
    RuntimeDir() {
        char name[] = "/tmp/frt-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~RuntimeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One connection's bytes as lines, with JSON and end-of-link helpers for the tests.
class Lines : public companion_lines::Lines {
  public:
    using companion_lines::Lines::Lines;

    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        return companion_lines::Lines::next(limit);
    }
    std::optional<json> next_json(std::chrono::milliseconds limit = 10s) {
        auto line = next(limit);
        if (!line) return std::nullopt;
        return json::parse(*line, nullptr, false);
    }
    // True once the other end has closed (within the limit), with nothing more to read.
    bool closes(std::chrono::milliseconds limit = 10s) {
        while (next(limit)) {
        }
        return closed() && nothing_pending();
    }
};

// The test's listening end: the companion connects to it first thing.
class Control {
  public:
    Control() : listener_(listen(dir_.path() / "control.sock")) {}

    std::filesystem::path path() const { return listener_.path(); }
    json script(std::string mode, json extra = json::object()) const {
        extra["mode"] = std::move(mode);
        extra["control"] = path().string();
        return extra;
    }
    // The companion's connection and its first line (how it was started).
    std::optional<Lines> accept(json* started, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto connection = listener_.accept(50ms);
            if (!connection || !*connection) continue;
            Lines lines(std::move(**connection));
            auto first = lines.next_json(limit);
            if (!first) return std::nullopt;
            if (started) *started = *first;
            return lines;
        }
        return std::nullopt;
    }

  private:
    static local_socket::Listener listen(const std::filesystem::path& path) {
        auto listener = local_socket::Listener::listen(path);
        if (!listener) throw std::runtime_error(listener.error().text());
        return std::move(*listener);
    }

    fixtures::TempDir dir_;
    local_socket::Listener listener_;
};

// A request line of the companion protocol with a fixed id.
inline std::string request(std::string_view action, const std::string& id = std::string(32, 'a')) {
    return json{{"protocol", "NQV_FERROLIN_V1"}, {"id", id}, {"action", action}}.dump() + "\n";
}

}  // namespace companion_fixture
