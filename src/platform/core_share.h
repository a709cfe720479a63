// Keeps the threads of a call on one core while its audio runs and gives each thread its
// former cores back when the call ends. A packet crosses four to six threads (the audio
// thread, the sender, the media stack's streaming threads, the receiver); on a virtual
// machine waking a thread on an idle core costs far more than on a core that is already
// awake. A core that other processes load is left: the threads move to a quiet core, or
// go back to their own cores (and the kernel's balancing) until one is quiet again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/task.h"

namespace core_share {

// The share of one core that other processes took since the last look.
struct CoreLoad {
    int core = 0;
    double others = 0;
};

// Shared threads leave their core once others take more than this of it...
inline constexpr double leave_above = 0.5;
// ...and settle on a core only where others take less than this.
inline constexpr double settle_below = 0.25;

// Which core the threads should share after a look, or nothing when every allowed core is
// loaded (each thread then runs on its own former cores). `current` is the core shared now;
// with no loads known, it stays as it is.
std::optional<int> choose(std::span<const CoreLoad> loads, std::optional<int> current);

struct Options {
    // The first core is the one this thread runs on when the share starts; without such a
    // thread, the core of the thread that starts it.
    std::string anchor_thread = "audio";
    std::chrono::milliseconds look_interval{1000};
};

// What a share knows of the threads and the cores; its own thread and the owner share it.
struct State;

class Share {
  public:
    // Moves every thread of this process to one core. Threads started later by a moved
    // thread inherit the core; those started by anyone else are moved at the next look.
    static error::Result<Share> start(const Options& options = {});

    Share(Share&& other) noexcept = default;
    Share& operator=(Share&&) = delete;
    // Stops looking, then gives every thread still on the shared core its former cores. A
    // thread whose cores someone else changed meanwhile keeps what they chose.
    ~Share();

    // The core shared now, or nothing while every core was found loaded.
    std::optional<int> core() const;

  private:
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
    task::Task looker_;
};

}  // namespace core_share
