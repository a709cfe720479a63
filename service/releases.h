// The static release manifest: DIR/ferrolin-releases-v1.json at "/ferrolin-releases-v1.json"
// when the service runs with --releases DIR. The HTTPS layer only calls answer().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace service_releases {

inline constexpr std::string_view manifest_path = "/ferrolin-releases-v1.json";
inline constexpr std::string_view manifest_file = "ferrolin-releases-v1.json";

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// The reply to a GET of `path`. Without a folder, for any other path or for a manifest
// file that does not exist: 404 {"error":"not_found"}. The file is read on every request,
// so a new manifest is served without a restart.
Reply answer(const std::optional<std::filesystem::path>& releases, std::string_view path);

}  // namespace service_releases
