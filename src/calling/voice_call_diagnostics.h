// What a call leaves behind for later inspection: why it ended (the exit record), what
// the service said when it ended the call (the result record) and how the audio went (the
// counters file). Written at call end, never read by the program, and never failing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calling/voice_call_counts.h"

namespace voice_call {

inline constexpr std::string_view build_version = "0.6.11";

// Diagnostics/ under the seat's Voice folder; nothing when no data folder is known.
std::optional<std::filesystem::path> diagnostics_folder();

// Whether a call id may name a file: not empty, not "." or "..", and free of control
// characters and of " < > : / \ | ? *. Any other id gets no file at all.
bool plain_call_id(std::string_view call_id);

// Each writes one pretty-printed JSON file with sorted keys, replacing an older one.
void write_call_exit(std::string_view call_id, std::string_view exit_kind,
                     std::optional<std::string_view> error, std::string_view connection_state);
void write_call_result(std::string_view call_id, std::string_view state, std::string_view reason);
// Takes a copy of the counters: the file is written outside their lock, so file I/O
// never stalls the media tasks.
void write_diagnostic(std::string_view call_id, const Counts& counts);

// Writes the counters file from the counts as they are when it is released.
class Diagnostic {
  public:
    Diagnostic(std::string call_id, std::shared_ptr<SharedCounts> counts)
        : call_id_(std::move(call_id)), counts_(std::move(counts)) {}
    ~Diagnostic() {
        if (counts_) write_diagnostic(call_id_, counts_->snapshot());
    }
    Diagnostic(Diagnostic&&) noexcept = default;
    Diagnostic& operator=(Diagnostic&&) = delete;
    Diagnostic(const Diagnostic&) = delete;
    Diagnostic& operator=(const Diagnostic&) = delete;

  private:
    std::string call_id_;
    std::shared_ptr<SharedCounts> counts_;
};

}  // namespace voice_call
