// Private local connections: a Unix domain socket bound at a path in a folder only this
// user can enter (never the abstract namespace, which has no access rights), that hands
// out connections of this user or root only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/child_process.h"
#include "platform/error.h"

namespace local_socket {

// Who is at the other end, as the kernel saw it when the peer connected.
struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
};

class Connection {
  public:
    Connection(child_process::Fd fd, Peer peer) : fd_(std::move(fd)), peer_(peer) {}

    const Peer& peer() const { return peer_; }
    // Waits at most `limit` until there is something to read or the peer has gone.
    bool wait_readable(std::chrono::milliseconds limit) const;
    // What is waiting, at most buffer.size() bytes, without blocking; 0 once the peer closed
    // (or, after wait_readable said no, when nothing is there yet).
    error::Result<std::size_t> read(std::span<char> buffer);
    // True when the peer has already closed without leaving anything to read.
    bool hung_up() const;
    // All of `bytes` in one send without waiting; a short or failed send is an error, and a
    // peer that has gone gives an error, never SIGPIPE.
    error::Status write(std::string_view bytes);
    int fd() const { return fd_.get(); }

  private:
    child_process::Fd fd_;
    Peer peer_;
};

class Listener {
  public:
    // Binds a new socket at `path` (fails when anything exists there) and makes it 0600.
    static error::Result<Listener> listen(const std::filesystem::path& path);
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    const std::filesystem::path& path() const { return path_; }
    // Waits at most `limit` for a connection. A peer of another user (root aside) is closed
    // at once and counts as none.
    error::Result<std::optional<Connection>> accept(std::chrono::milliseconds limit);

  private:
    Listener(child_process::Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    void close();

    child_process::Fd fd_;
    std::filesystem::path path_;
};

// Connects to the socket at `path`; the error carries the system's errno.
error::Result<Connection> connect(const std::filesystem::path& path);

// `name` in the per-user runtime folder, which is ours alone (0700, checked with lstat).
error::Result<std::filesystem::path> private_path(std::string_view name);

}  // namespace local_socket
