#include "platform/json_file.h"

#include "platform/files.h"

namespace json_file {

error::Result<std::optional<nlohmann::json>> read_if_present(const std::filesystem::path& path) {
    auto bytes = files::read(path);
    if (!bytes) {
        if (bytes.error().kind() == error::Kind::not_found) return std::nullopt;
        return std::unexpected(bytes.error());
    }
    try {
        return nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error::Error::json(e.what()));
    }
}

}  // namespace json_file
