/*
 * Takes a state file through a capped read, a strict parse and a check for repeated keys, and
 * hands over the root value only when all three succeed.
 */
#include "platform/json_file.h"

#include "platform/files.h"
#include "platform/strict_json.h"

namespace json_file {

error::Result<std::optional<nlohmann::json>> read_if_present(const std::filesystem::path& path,
                                                             std::span<const std::string_view> keys,
                                                             std::size_t max_bytes) {
    auto bytes = files::read(path, max_bytes);
    if (!bytes) {
        // Only a missing file counts as absent; a denied or oversized one stays an error, so
        // callers don't mistake it for a fresh start.
        if (bytes.error().kind() == error::Kind::not_found) return std::nullopt;
        return std::unexpected(bytes.error());
    }
    auto document = strict_json::parse(*bytes);
    if (!document) return std::unexpected(document.error());
    if (auto unique = strict_json::refuse_duplicates(*document, {}, keys); !unique)
        return std::unexpected(unique.error());
    return std::move(document->root);
}

}  // namespace json_file
