#include "calling/voice_call_contacts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "contacts/inbound_introduction.h"
#include "contacts/pairing.h"
#include "entry/beta_authority.h"
#include "platform/files.h"

namespace voice_call {

namespace {

// The other seat of one relationship file, when the file is this seat's.
std::string other_seat(const std::filesystem::directory_entry& entry, const std::string& own_id) {
    if (entry.path().extension() != ".json") return {};
    std::error_code failed;
    auto size = entry.file_size(failed);
    if (failed || size > inbound_introduction::relationship_file_cap_bytes) return {};
    auto bytes = files::read(entry.path(), inbound_introduction::relationship_file_cap_bytes);
    if (!bytes) return {};
    auto relationship = inbound_introduction::parse_relationship(*bytes);
    if (!relationship || relationship->schema != inbound_introduction::relationship_schema_v2) return {};
    if (relationship->seat_a_id == own_id) return relationship->seat_b_id;
    if (relationship->seat_b_id == own_id) return relationship->seat_a_id;
    return {};
}

void add_relationship_contacts(const std::string& own_id, std::vector<std::string>& out) {
    auto folder = inbound_introduction::contacts_directory();
    if (!folder) return;
    std::error_code failed;
    std::filesystem::directory_iterator listing(*folder, failed);
    if (failed) return;
    std::size_t examined = 0;
    for (auto it = listing; it != std::filesystem::directory_iterator();) {
        // A writer's temporary file (a hidden name) is not a relationship and does not count,
        // so the leftovers of crashed writes cannot crowd real contacts out of the listing.
        if (!files::is_temporary_name(it->path().filename().string())) {
            std::string other = other_seat(*it, own_id);
            if (!other.empty() && other != own_id) out.push_back(std::move(other));
            if (++examined == inbound_introduction::relationship_entries_max) break;
        }
        // An entry the listing cannot yield ends it: the iterator cannot step past the failure.
        it.increment(failed);
        if (failed) break;
    }
}

}  // namespace

std::vector<std::string> contacts() {
    auto own_id = beta_authority::load_installation_id();
    if (!own_id) return {};
    std::vector<std::string> out;
    add_relationship_contacts(*own_id, out);
    if (auto paired = pairing::names())
        for (const auto& [peer, name] : *paired) out.push_back(peer);
    std::stable_sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace voice_call
