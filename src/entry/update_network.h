// The release check's network side: the manifest fetched over HTTPS on a thread of its own,
// its one result handed back on a channel, and the download address opened in the browser.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "entry/update_release.h"
#include "platform/channel.h"
#include "platform/task.h"

namespace update_network {

inline constexpr std::chrono::seconds connect_timeout_s{5};
inline constexpr std::chrono::seconds total_timeout_s{15};
// How long open() waits for xdg-open to report a failure before it counts as launched.
inline constexpr std::chrono::seconds open_wait_s{3};

// One running check: exactly one result arrives on `results`; poll it with try_recv().
// Dropping the check stops the fetch promptly and joins its thread (an unread result is
// discarded), so keep the whole value, not only the receiver.
struct Check {
    channel::Receiver<update_release::CheckResult> results;
    task::Task thread;
};

// Starts a check against https://FERROLIN_DOWNLOAD_HOST/ferrolin-releases-v1.json and
// returns at once.
Check start();

// The fetch itself, on the calling thread: HTTPS only, no redirects, 5 s to connect, 15 s
// for everything, "Cache-Control: no-cache", at most 65,536 bytes (declared or read).
update_release::CheckResult fetch(std::string_view host, std::stop_token stop = {});

// Opens the release's installer address with xdg-open (the address as its one argument, no
// shell). Only an address that is the verified one for the release's version is opened.
// True when xdg-open was started and did not report a failure.
bool open(const update_release::Release& release);

}  // namespace update_network
