/*
 * Writes identity files that must never be overwritten, and turns service codes into errors people
 * can read. The two halves share no state.
 */
#include "entry/setup_client.h"

#include "platform/files.h"

namespace setup_client {

error::Status publish_new(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path parent = target.parent_path();
    if (target.has_root_path() && target == target.root_path())
        return error::fail(std::string(state_directory_missing));
    if (target.filename().empty()) return error::fail(std::string(state_directory_missing));
    if (auto made = files::create_directories(parent); !made) return made;

    auto result = files::publish_once(target, bytes);
    // Only already_exists goes on to the comparison; success and other failures return here.
    // Publishing first and comparing afterwards leaves no gap in which another process could
    // create the file unnoticed.
    if (result || result.error().kind() != error::Kind::already_exists) return result;
    auto existing = files::read(target);
    if (!existing) return error::fail(existing.error());
    if (*existing != bytes) return error::fail(std::string(existing_state_differs));
    return {};
}

std::string api_display_text(std::string_view code) {
    if (code == "request_time")
        return "The computer clock differs from the server. Correct Windows date and time, then try again.";
    if (code == "key_already_bound")
        return "Calling is bound to another device key. Restore the original Windows profile; your identity "
               "will "
               "not be replaced.";
    // Other codes are shown as they came, so an unknown one still reaches the user.
    return std::string(code);
}

error::Error ApiError(std::string code) {
    // The text must be made before `code` is moved away in the next statement.
    std::string text = api_display_text(code);
    return error::Error::api(std::move(code), std::move(text));
}

}  // namespace setup_client
