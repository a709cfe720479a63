/*
 * Fetches and checks the release manifest on a background thread, and later opens the chosen
 * download in the browser. start() runs fetch() in a task and sends its single result down a
 * channel, which the window polls. open() is a separate step that takes the parsed release and
 * starts the desktop's opener as a child process.
 */
#include "entry/update_network.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/child_process.h"
#include "platform/https_client.h"
#include "platform/settings.h"

namespace update_network {

namespace {

constexpr std::string_view opener = "xdg-open";

// posix_spawn takes a path, so the opener is looked up on PATH as a shell would.
std::optional<std::filesystem::path> on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    // An unset and an empty PATH both fall back to the usual system folders.
    std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
        // Empty entries, which a shell takes as the current directory, are skipped:
        // "/usr/bin::/bin" tries just the two named folders.
        if (folder.empty()) continue;
        auto candidate = std::filesystem::path(folder) / program;
        struct stat info {};
        // Folders can carry the execute bit too, so the candidate must also be a regular file.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

update_release::CheckResult fetch(std::string_view host, std::stop_token stop) {
    // With redirects off, a 3xx reply comes back as it is and fails the status check below instead
    // of leading to another host.
    auto client = https::Client::build(
        {.follow_redirects = false, .total_timeout = total_timeout_s, .connect_timeout = connect_timeout_s});
    if (!client) return std::unexpected(client.error());
    https::Request request{.url = "https://" + std::string(host) + std::string(update_release::manifest_path),
                           .headers = {"Cache-Control: no-cache"},
                           .body = {},
                           .body_cap = update_release::manifest_cap_bytes};
    auto reply = client->get(request, std::move(stop));
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return error::fail(std::string(update_release::update_service_unavailable));
    // Checked before parsing, so a manifest cut off at the cap is reported as too large and not as
    // malformed.
    if (reply->overflow != https::Overflow::none)
        return error::fail(std::string(update_release::release_information_too_large));
    return update_release::parse(reply->body, update_release::running_version, host);
}

Check start() {
    auto [sender, receiver] = channel::unbounded<update_release::CheckResult>();
    // The host is read on the caller's thread and copied into the task. The stop token goes on to
    // the request, so dropping the check can interrupt a transfer instead of waiting out its time
    // limit.
    task::Task thread(
        [sender = std::move(sender), host = settings::download_host()](std::stop_token stop) mutable {
            // A receiver that is already gone is no error.
            (void)sender.try_send(fetch(host, stop));
        });
    // Members are destroyed in reverse order, so the thread is joined while the receiver still
    // exists.
    return Check{std::move(receiver), std::move(thread)};
}

bool open(const update_release::Release& release) {
    // The address is rebuilt from the current settings and compared as a whole, so a release found
    // on a different host is refused as well.
    if (!update_release::version(release.version) ||
        release.url != update_release::download_url(settings::download_host(), release.version))
        return false;
    auto program = on_path(opener);
    if (!program) return false;
    auto child = child_process::spawn(
        {.program = *program, .arguments = {release.url}, .environment = child_process::environment()});
    if (!child) return false;
    const auto outcome = child_process::wait(child->pid, child_process::Clock::now() + open_wait_s);
    // Still running: it is handing the address to the browser, which is what launching means.
    return outcome.kind == child_process::Outcome::Kind::timed_out || outcome.exit_status() == 0;
}

}  // namespace update_network
