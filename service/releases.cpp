#include "service/releases.h"

#include "platform/files.h"

namespace service_releases {

namespace {

// Far above what a client accepts (64 KiB): only a broken file is refused.
constexpr std::size_t manifest_read_cap_bytes = 1 << 20;

Reply error_reply(int status, std::string_view code) {
    return {status, "{\"error\":\"" + std::string(code) + "\"}"};
}

}  // namespace

Reply answer(const std::optional<std::filesystem::path>& releases, std::string_view path) {
    if (!releases || path != manifest_path) return error_reply(404, "not_found");
    auto bytes = files::read(*releases / manifest_file, manifest_read_cap_bytes);
    if (!bytes) {
        if (bytes.error().kind() == error::Kind::not_found) return error_reply(404, "not_found");
        return error_reply(500, "internal_error");
    }
    return {200, std::move(*bytes)};
}

}  // namespace service_releases
