/*
 * Resolves each setting when it is asked for: nothing is cached, so a changed environment variable
 * shows up in the next call. Most getters go through one helper that falls back to a macro, which
 * the build may define beforehand to replace the default given here.
 */
#include "platform/settings.h"

#include <cstdlib>
#include <sstream>

#ifndef FERROLIN_DEFAULT_SERVICE_URL
#define FERROLIN_DEFAULT_SERVICE_URL "https://127.0.0.1:8443"
#endif
#ifndef FERROLIN_DEFAULT_STUN_HOST
#define FERROLIN_DEFAULT_STUN_HOST "stun.l.google.com"
#endif
#ifndef FERROLIN_DEFAULT_DOWNLOAD_HOST
#define FERROLIN_DEFAULT_DOWNLOAD_HOST "127.0.0.1:8443"
#endif
#ifndef FERROLIN_DEFAULT_INTRODUCTION_KEY
#define FERROLIN_DEFAULT_INTRODUCTION_KEY ""
#endif

namespace settings {

namespace {

// A variable set to the empty string counts as unset, so an override cannot blank out a default.
std::string from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

std::string service_url() {
    std::string url = from_env("FERROLIN_SERVICE_URL", FERROLIN_DEFAULT_SERVICE_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string stun_host() {
    return from_env("FERROLIN_STUN_HOST", FERROLIN_DEFAULT_STUN_HOST);
}

// An override must name the host alone, since the port is appended regardless: "stun.example"
// gives "stun.example:19302".
std::string stun_server() {
    return stun_host() + ":" + std::to_string(stun_port);
}

std::string download_host() {
    return from_env("FERROLIN_DOWNLOAD_HOST", FERROLIN_DEFAULT_DOWNLOAD_HOST);
}

std::string introduction_key() {
    return from_env("FERROLIN_INTRODUCTION_KEY", FERROLIN_DEFAULT_INTRODUCTION_KEY);
}

std::optional<std::string> ca_file() {
    const char* value = std::getenv("FERROLIN_CA_FILE");
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> ice_addresses() {
    std::vector<std::string> out;
    std::stringstream list(from_env("FERROLIN_ICE_ADDRESSES", ""));
    // Blank items are dropped and inner spaces kept: "a, ,b c" yields "a" and "b c". If `first` is
    // found, `last` is too, so the length is valid.
    for (std::string item; std::getline(list, item, ',');) {
        auto first = item.find_first_not_of(" \t");
        auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    }
    return out;
}

}  // namespace settings
