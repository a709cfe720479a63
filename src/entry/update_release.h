// The release manifest and the version rule of the release check: whether a newer build has
// been published on the download host, validated strictly before it is ever offered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace update_release {

inline constexpr std::string_view running_version = "0.6.11";
inline constexpr std::size_t manifest_cap_bytes = 65536;
inline constexpr std::string_view manifest_path = "/ferrolin-releases-v1.json";
// The only platform entry the check reads, and the installer path published for it.
inline constexpr std::string_view platform_key = "windows-x86_64";
inline constexpr std::string_view installer_prefix = "/FerrolinSetup-";
inline constexpr std::string_view installer_suffix = ".exe";

inline constexpr std::string_view update_service_unavailable = "Update service unavailable";
inline constexpr std::string_view release_information_too_large = "Release information is too large";
inline constexpr std::string_view invalid_release_information = "Invalid release information";
inline constexpr std::string_view unsupported_release_information = "Unsupported release information";
inline constexpr std::string_view missing_release_version = "Missing release version";
inline constexpr std::string_view invalid_release_version = "Invalid release version";
inline constexpr std::string_view missing_download_address = "Missing download address";
inline constexpr std::string_view unexpected_download_address = "Unexpected download address";
inline constexpr std::string_view missing_release_checksum = "Missing release checksum";
inline constexpr std::string_view invalid_release_checksum = "Invalid release checksum";

// A newer release: its version as published and its verified installer address.
struct Release {
    std::string version;
    std::string url;
    bool operator==(const Release&) const = default;
};

// The calling window's current update notice; `release` is what Download update opens.
struct Notice {
    std::string text;
    std::optional<Release> release;
    bool operator==(const Notice&) const = default;
};

// A release when a newer version is published, none when this build is current or newer,
// else an error whose text is one of the texts above (or the HTTPS client's own).
using CheckResult = error::Result<std::optional<Release>>;

// Four numbers; a missing fourth part is 0.
using Version = std::array<std::uint32_t, 4>;

// 3 or 4 dot-separated parts of 1 to 5 ASCII digits without leading zeros ("0" itself is
// fine), else "Invalid release version".
error::Result<Version> version(std::string_view text);

// The only installer address accepted for `version`: https://HOST/FerrolinSetup-VERSION.exe.
std::string download_url(std::string_view host, std::string_view version);

// Validates a manifest body (every check in order, the first failure is the result) and
// compares its version with `running`. `host` is the download host (FERROLIN_DOWNLOAD_HOST).
CheckResult parse(std::string_view body, std::string_view running, std::string_view host);
CheckResult parse(std::string_view body, std::string_view running = running_version);

}  // namespace update_release
