/*
 * Turns the contact list in a service reply into a cache file and reads it back as a map of names.
 * A list goes through the same validation before it is written and after it is read, so a damaged
 * or foreign cache gives an error instead of names. Sync writes the cache first and then lets the
 * pending-invitation store match its rows against the same list. Failures travel as error values,
 * which message() turns into text for the user.
 */
#include "contacts/pairing.h"

#include <array>
#include <utility>

#include "contacts/pending_contacts.h"
#include "entry/beta_authority.h"
#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/unicode_text.h"

namespace pairing {

namespace {

constexpr std::size_t peer_length_max = 160;
// The same three members that sync writes; a change here has to be made there too.
constexpr std::string_view cache_keys[] = {"contacts", "owner", "schema"};
constexpr std::string_view server_update_needed =
    "The pairing server needs the Candidate 6 update. Contact your administrator.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> sentences = {{
    {"pair_code_invalid",
     "That pairing code was not found. Copy the code from the other person's Add a person window."},
    {"pair_code_expired", "This pairing code expired or was replaced. Ask the other person for a new one."},
    {"pair_code_used", "Someone else already used this pairing code. Ask for a new one."},
    {"pair_self", "This is your own code. Enter the code created on the other person's computer."},
    {"pair_rate_limit",
     "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."},
    {"pair_not_owner", "Only the person who created this invitation can cancel it."},
    {"pair_contact_limit",
     "This account has reached its 200 paired-contact limit. Contact your administrator."},
    {"pair_name", "Enter your name (1\u201380 characters)."},
    {"not_found", server_update_needed},
    {"call_id", server_update_needed},
}};

// Accepts 1 to 160 ASCII letters, digits, '-' or '_'. The owner's own id is refused, so a seat
// cannot be listed as its own contact.
bool valid_peer(std::string_view peer, std::string_view owner) {
    if (peer.empty() || peer.size() > peer_length_max || peer == owner) return false;
    for (char c : peer) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

}  // namespace

error::Result<std::filesystem::path> path() {
    auto beta = beta_authority::authority_directory();
    if (!beta) return std::unexpected(beta.error());
    return beta->parent_path() / "Voice/paired-contacts.json";
}

error::Result<Names> checked(const nlohmann::json& contacts, std::string_view owner) {
    if (!contacts.is_array()) return error::fail(std::string(invalid_contact_response));
    // Exactly 200 entries pass; 201 refuse the whole list.
    if (contacts.size() > contacts_max) return error::fail(std::string(too_many_paired_contacts));
    Names out;
    for (const auto& contact : contacts) {
        // An entry that is not an object yields an empty peer, which valid_peer refuses, so it
        // ends in the same error as a malformed id.
        std::string peer = contact.is_object() ? text_or_empty(contact, "peer") : std::string();
        std::string name = contact.is_object() ? text_or_empty(contact, "name") : std::string();
        if (!valid_peer(peer, owner) || !unicode_text::valid_name(name))
            return error::fail(std::string(invalid_paired_contact));
        // emplace reports false when the id is already a key. One repeat refuses the list rather
        // than letting either name win.
        if (!out.emplace(std::move(peer), std::move(name)).second)
            return error::fail(std::string(duplicate_paired_contact));
    }
    return out;
}

error::Status sync(std::string_view owner, const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("contacts")) return {};
    const auto& contacts = reply["contacts"];
    // The map is used only as a verdict. The raw array is what gets stored and passed on, because
    // reconcile needs the invitation_ids that the map drops.
    if (auto valid = checked(contacts, owner); !valid) return std::unexpected(valid.error());

    std::string bytes;
    try {
        nlohmann::json cache = {{"contacts", contacts}, {"owner", owner}, {"schema", cache_schema}};
        // This JSON type sorts object keys, so an equal list gives equal bytes and the comparison
        // below works. Contacts in a different order do count as a change.
        bytes = cache.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error::Error::json(e.what()));
    }
    auto target = path();
    if (!target) return std::unexpected(target.error());
    // Every poll brings the list: an unchanged list leaves the file and its time alone.
    auto current = files::read(*target);
    // A file that cannot be read counts as changed and is written anew.
    if (!current || *current != bytes) {
        if (auto written = local_settings::write(*target, bytes); !written) return written;
    }
    // Runs even when the file was left alone, so an invitation whose marking failed earlier gets
    // another try. It must follow the write, since naming a new contact looks the peer up in this
    // cache.
    return pending_contacts::reconcile(contacts);
}

error::Result<Names> names() {
    auto source = path();
    if (!source) return std::unexpected(source.error());
    auto read = json_file::read_if_present(*source, cache_keys);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Names{};
    const nlohmann::json& cache = **read;
    auto owner = beta_authority::load_installation_id();
    if (!owner) return std::unexpected(owner.error());
    // The owner is never empty, so a missing or non-text value cannot match it.
    if (!cache.is_object() || text_or_empty(cache, "schema") != cache_schema ||
        text_or_empty(cache, "owner") != *owner)
        return error::fail(std::string(contact_cache_identity_mismatch));
    // A missing "contacts" becomes null, which checked refuses because it is not an array.
    return checked(cache.value("contacts", nlohmann::json()), *owner);
}

std::string message(const error::Error& failure) {
    // Codes are looked up only for api failures. One without an entry, like any other kind of
    // failure, falls through to the general sentence with its details appended.
    if (failure.kind() == error::Kind::api)
        for (auto [code, sentence] : sentences)
            if (failure.code() == code) return std::string(sentence);
    return std::string(could_not_complete_pairing) + failure.text();
}

}  // namespace pairing
