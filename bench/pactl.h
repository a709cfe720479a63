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

}  // namespace bench
