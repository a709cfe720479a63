// The benchmarks' control of the test audio server: one pactl command, run directly (no
// shell), with its standard output returned without the final line feed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace bench {

// `arguments` are separated by blanks; none of the benchmarks' own arguments holds one.
inline std::string pactl(const std::string& arguments) {
    std::vector<std::string> words;
    std::istringstream split(arguments);
    for (std::string word; split >> word;) words.push_back(word);
    auto child = child_process::spawn({.program = "/usr/bin/pactl",
                                       .arguments = words,
                                       .environment = child_process::environment(),
                                       .out = child_process::Pipe{}});
    if (!child) return {};
    std::string out;
    const auto deadline = child_process::Clock::now() + std::chrono::seconds(10);
    while (auto line = child_process::read_line(child->out.get(), deadline)) out += *line + "\n";
    child_process::stop(child->pid, 0, deadline);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// One seat's devices on the test audio server: PREFIX_speaker (a stereo sink), PREFIX_feed (a
// mono sink the benchmark writes into) and PREFIX_mic (a microphone that records the feed).
// They are unloaded, newest first, when this goes, on every way out of a benchmark.
class LoopDevices {
  public:
    explicit LoopDevices(const std::string& prefix) {
        modules_.push_back(pactl("load-module module-null-sink sink_name=" + prefix +
                                 "_speaker format=float32le rate=48000 channels=2"));
        modules_.push_back(pactl("load-module module-null-sink sink_name=" + prefix +
                                 "_feed format=float32le rate=48000 channels=1"));
        modules_.push_back(pactl("load-module module-remap-source source_name=" + prefix +
                                 "_mic master=" + prefix + "_feed.monitor"));
    }
    ~LoopDevices() {
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
            if (!it->empty()) pactl("unload-module " + *it);
    }
    LoopDevices(const LoopDevices&) = delete;
    LoopDevices& operator=(const LoopDevices&) = delete;

  private:
    std::vector<std::string> modules_;
};

}  // namespace bench
