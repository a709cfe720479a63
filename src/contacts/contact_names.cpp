/*
 * Keeps contact names in a JSON file that maps each peer to a name, and lays them over the names
 * that come from pairing. Both setters hold the store lock while they read the whole file, change
 * one entry and write everything back. load() builds the merged map without that lock, and
 * display() picks the text to show from such a map.
 */
#include "contacts/contact_names.h"

#include <nlohmann/json.hpp>

#include "contacts/pairing.h"
#include "contacts/pending_contacts.h"
#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/local_app_data.h"
#include "platform/unicode_text.h"

namespace contact_names {

namespace {

constexpr std::string_view names_not_object = "Contact names file is not an object of names";

error::Status write(const Names& names) {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    std::string bytes;
    // dump throws when a name or peer is not valid UTF-8; nothing has been written by then.
    try {
        bytes = nlohmann::json(names).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error::Error::json(e.what()));
    }
    return local_settings::write(*target, bytes);
}

}  // namespace

error::Result<std::filesystem::path> path() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(local_settings::settings_directory_unavailable));
    return *data / "Voice" / "contact-names.json";
}

error::Result<Names> local_names() {
    auto source = path();
    if (!source) return std::unexpected(source.error());
    auto read = json_file::read_if_present(*source);
    if (!read) return std::unexpected(read.error());
    // Only an absent file counts as empty. One that cannot be read is an error, which stops the
    // setters before they overwrite it.
    if (!*read) return Names{};
    const nlohmann::json& file = **read;
    if (!file.is_object()) return std::unexpected(error::Error::json(std::string(names_not_object)));
    Names out;
    for (const auto& [peer, name] : file.items()) {
        // One bad entry fails the whole file. Skipping it would lose it for good, since the
        // setters write back only what was read here.
        if (!name.is_string()) return std::unexpected(error::Error::json(std::string(names_not_object)));
        out.emplace(peer, name.get<std::string>());
    }
    return out;
}

// The local name wins: paired "Ann" and local "Anna" give "Anna". Peers that only the local file
// knows are added.
error::Result<Names> load() {
    auto paired = pairing::names();
    if (!paired) return std::unexpected(paired.error());
    auto local = local_names();
    if (!local) return std::unexpected(local.error());
    for (auto& [peer, name] : *local) (*paired)[peer] = std::move(name);
    return paired;
}

// A name of nothing but white space counts as missing; any other is returned untrimmed.
std::string display(const Names& names, std::string_view peer) {
    auto found = names.find(std::string(peer));
    if (found == names.end() || unicode_text::trim_white_space(found->second).empty())
        return std::string(unnamed_contact);
    return found->second;
}

error::Status set(std::string_view peer, std::string_view name) {
    // Held until return. Without it, two writers could read the same file and the later write
    // would drop the earlier change.
    auto lock = pending_contacts::StoreLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto trimmed = unicode_text::trim_white_space(name);
    if (!unicode_text::valid_name(trimmed)) return error::fail(std::string(name_invalid));
    // Reads local_names() and not load(), which would copy the paired names into the local file.
    auto names = local_names();
    if (!names) return std::unexpected(names.error());
    (*names)[std::string(peer)] = std::string(trimmed);
    return write(*names);
}

error::Status set_if_absent(std::string_view peer, std::string_view name) {
    auto lock = pending_contacts::StoreLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto names = local_names();
    if (!names) return std::unexpected(names.error());
    // Looks at the local file only, so a peer named just by pairing still gets an entry. An
    // existing one is success without a write.
    if (names->contains(std::string(peer))) return {};
    names->emplace(std::string(peer), std::string(name));
    return write(*names);
}

}  // namespace contact_names
