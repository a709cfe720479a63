// Lines read from one local connection, each wait with its own limit; shared by the test
// companion and the tests that talk to it.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace companion_lines {

class Lines {
  public:
    explicit Lines(local_socket::Connection connection) : connection_(std::move(connection)) {}

    local_socket::Connection& connection() { return connection_; }
    bool send(std::string_view bytes) { return connection_.write(bytes).has_value(); }

    // The next line without its newline; nothing at the limit or once the other end closed.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (closed_ || left.count() <= 0 || !connection_.wait_readable(left)) return std::nullopt;
            std::array<char, 8192> buffer{};
            const auto got = connection_.read(buffer);
            if (!got || *got == 0)
                closed_ = true;
            else
                pending_.append(buffer.data(), *got);
        }
    }
    bool closed() const { return closed_; }
    bool nothing_pending() const { return pending_.empty(); }

  private:
    local_socket::Connection connection_;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace companion_lines
