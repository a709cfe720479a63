// Cross-process named mutexes: an exclusive flock(2) on one file per name in the per-user
// runtime folder. A process that ends while holding one releases it with its descriptors,
// so an abandoned lock never blocks the next caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace named_mutex {

struct Slot;

// Holds the mutex until destroyed. The thread that acquired it may acquire it again
// (each acquisition has its own guard); a guard may be moved to and released on any thread.
// Other threads of the process wait as another process would.
class Guard {
  public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

  private:
    friend error::Result<std::optional<Guard>> acquire(std::string_view, std::chrono::milliseconds);
    explicit Guard(Slot* slot) : slot_(slot) {}
    Slot* slot_;  // null once moved from
};

// Opens (creating when missing) the lock file of `name` and waits at most `timeout` for it.
// Fails with the system's error when the file cannot be opened; gives no guard when the
// time ran out or the wait itself failed. `name` is letters, digits, "-", "_" and ".".
error::Result<std::optional<Guard>> acquire(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace named_mutex
