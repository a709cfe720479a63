/*
 * Locates the installation id's file below the data directory and reads the id from it. The path
 * is built in steps, from directory to file to content, and an error in one step ends the ones
 * after it. Nothing is cached or written.
 */
#include "entry/beta_authority.h"

#include <cstdint>
#include <optional>

#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/unicode_text.h"

namespace beta_authority {

bool valid_utf8(std::string_view text) {
    return unicode_text::valid_utf8(text);
}

std::string_view trim_white_space(std::string_view text) {
    return unicode_text::trim_white_space(text);
}

error::Result<std::filesystem::path> authority_directory() {
    auto data = local_app_data::data_directory();
    // Replaces the cause with one fixed code, whatever made the lookup fail.
    if (!data) return error::fail(std::string(localappdata_not_available));
    return *data / "Beta";
}

error::Result<std::filesystem::path> installation_id_path() {
    auto folder = authority_directory();
    if (!folder) return std::unexpected(folder.error());
    return *folder / "installation-id.txt";
}

error::Result<std::string> load_installation_id() {
    auto path = installation_id_path();
    if (!path) return std::unexpected(path.error());
    auto text = files::read(*path, identity_file_cap_bytes);
    if (!text) return std::unexpected(text.error());
    if (!valid_utf8(*text)) return error::fail("stream did not contain valid UTF-8");
    std::string_view trimmed = trim_white_space(*text);
    // A file holding only white space counts as empty, so a successful result is never an empty
    // id.
    if (trimmed.empty()) return error::fail(std::string(installation_id_empty));
    // Copied because `trimmed` points into `text`, which ends with this function.
    return std::string(trimmed);
}

}  // namespace beta_authority
