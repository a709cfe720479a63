// What the benchmarks know of threads: their clock ticks, finding one by name, and a bare loop
// of 3 ms sleeps whose cost is what waking alone costs on the machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// User and system clock ticks from a /proc stat file (a process's or a thread's); the name in
// parentheses may hold spaces, so fields are counted from its closing parenthesis.
inline unsigned long stat_ticks(const std::filesystem::path& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return utime + stime;
}

// The id of a process's thread with the given name, 0 when there is none.
inline pid_t thread_named(pid_t pid, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string found;
        std::getline(comm, found);
        if (found == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return 0;
}

// A thread of the benchmark that only sleeps 3 ms in a loop, as the audio pass must.
class SleepLoop {
  public:
    SleepLoop()
        : thread_([this](std::stop_token token) {
              tid_ = static_cast<pid_t>(::gettid());
              tid_.notify_all();
              while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }) {
        tid_.wait(0);
    }
    pid_t tid() const { return tid_; }

  private:
    std::atomic<pid_t> tid_{0};
    std::jthread thread_;
};

}  // namespace bench
