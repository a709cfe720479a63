#include "calling/voice_call_contacts.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "contacts/inbound_introduction.h"
#include "contacts/pairing.h"
#include "entry/beta_authority.h"
#include "platform/files.h"

namespace voice_call {

namespace {

// The other seat of one relationship file, when the file is this seat's.
std::string other_seat(const std::filesystem::directory_entry& entry, std::uintmax_t size,
                       const std::string& own_id) {
    if (entry.path().extension() != ".json") return {};
    if (size > inbound_introduction::relationship_file_cap_bytes) return {};
    auto bytes = files::read(entry.path(), inbound_introduction::relationship_file_cap_bytes);
    if (!bytes) return {};
    auto relationship = inbound_introduction::parse_relationship(*bytes);
    if (!relationship || relationship->schema != inbound_introduction::relationship_schema_v2) return {};
    if (relationship->seat_a_id == own_id) return relationship->seat_b_id;
    if (relationship->seat_b_id == own_id) return relationship->seat_a_id;
    return {};
}

// The size the listing reports for an entry; nothing for an entry whose status cannot be
// read (a dangling link, a file removed meanwhile), which is skipped and not counted.
std::optional<std::uintmax_t> listed_size(const std::filesystem::directory_entry& entry) {
    std::error_code failed;
    const auto status = entry.status(failed);
    if (failed) return std::nullopt;
    if (!std::filesystem::is_regular_file(status)) return std::uintmax_t{0};
    const auto size = entry.file_size(failed);
    if (failed) return std::nullopt;
    return size;
}

void add_relationship_contacts(const std::string& own_id, std::vector<std::string>& out) {
    auto folder = inbound_introduction::contacts_directory();
    if (!folder) return;
    std::error_code failed;
    std::filesystem::directory_iterator listing(*folder, failed);
    if (failed) return;
    std::size_t readable = 0;
    for (auto it = listing; it != std::filesystem::directory_iterator();) {
        // A writer's temporary file (a hidden name) is not a relationship and does not count,
        // so the leftovers of crashed writes cannot crowd real contacts out of the listing;
        // nor does an entry whose status cannot be read.
        const auto size =
            files::is_temporary_name(it->path().filename().string()) ? std::nullopt : listed_size(*it);
        if (size) {
            std::string other = other_seat(*it, *size, own_id);
            if (!other.empty() && other != own_id) out.push_back(std::move(other));
            if (++readable == inbound_introduction::relationship_entries_max) break;
        }
        // A listing that fails to yield its next entry cannot be stepped past: it ends here.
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
