/*
 * Keeps this seat's invitations as JSON rows that start as "pending" and move to "accepted" or
 * "expired". Adding, applying a verdict and forgetting each take the store lock, load all rows,
 * edit them in memory and write the whole file back. Reconcile turns a contact list into verdicts
 * and sends them through the same apply step as a direct reply. On acceptance, a peer that was not
 * known when the invitation was made can receive the label stored in the row.
 */
#include "contacts/pending_contacts.h"

#include <algorithm>

#include "calling/voice_call_contacts.h"
#include "contacts/contact_names.h"
#include "contacts/pairing.h"
#include "entry/beta_authority.h"
#include "entry/local_settings.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/unicode_text.h"

namespace pending_contacts {

namespace {

// The Windows mutex "Local\FerrolinPendingStore"; the session prefix has no meaning here.
constexpr std::string_view store_mutex_name = "FerrolinPendingStore";
constexpr std::string_view file_keys[] = {"owner", "rows", "schema"};

// A missing member or one of another type counts as false, so neither 1 nor "true" confirms
// anything.
bool is_true(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool has_text(const nlohmann::json& object, const char* key, std::string_view value) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get<std::string>() == value;
}

std::string text_or(const nlohmann::json& object, const char* key, std::string_view fallback) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::string(fallback);
    return found->get<std::string>();
}

// Gives the peer the row's label unless a name is already set. The peer must be in the pairing
// cache, which is why pairing::sync writes that file before it calls reconcile; a peer not found
// there is skipped without an error.
error::Status name_new_contact(const nlohmann::json& row, const std::string& peer) {
    auto paired = pairing::names();
    if (!paired) return std::unexpected(paired.error());
    if (!paired->contains(peer)) return {};
    return contact_names::set_if_absent(peer, text_or(row, "label", new_contact_label));
}

// Expects the caller to hold the store lock from before the load until after the save. Errors
// found in the reply or the row return before the save, so the file keeps its previous state.
error::Status apply_locked(std::string_view code, const nlohmann::json& reply) {
    auto rows = load();
    if (!rows) return std::unexpected(rows.error());
    auto row = std::find_if(rows->begin(), rows->end(), [&](const nlohmann::json& r) {
        return r.is_object() && has_text(r, "code", code);
    });
    if (row == rows->end()) return save(*rows);
    // Accepted is final: a later "expired" reply cannot undo it, and the contact is not named a
    // second time. An expired row can still become accepted.
    if (has_text(*row, "state", "accepted")) return {};
    // Acceptance is tested first, so a reply with both flags true counts as accepted. With neither
    // flag the row keeps its state.
    if (!reply.is_object() || !is_true(reply, "accepted")) {
        if (reply.is_object() && is_true(reply, "expired")) (*row)["state"] = "expired";
        return save(*rows);
    }
    auto peer = reply.find("peer");
    if (peer == reply.end() || !peer->is_string()) return error::fail(std::string(server_update_required));
    // The contacts recorded when the invitation was created. A peer already among them is an old
    // contact, so the label meant for a new one is not applied.
    auto known = row->find("known_peers");
    if (known == row->end() || !known->is_array()) return error::fail(std::string(invalid_history));
    bool already_known = std::any_of(known->begin(), known->end(), [&](const nlohmann::json& p) {
        return p.is_string() && p.get<std::string>() == peer->get<std::string>();
    });
    if (!already_known) {
        // Naming comes before the state change. If it fails, the stored row stays as it was and a
        // later verdict can try again; were the row saved as accepted first, the early return
        // above would skip the naming for good.
        if (auto named = name_new_contact(*row, peer->get<std::string>()); !named) return named;
    }
    (*row)["state"] = "accepted";
    (*row)["peer"] = *peer;
    return save(*rows);
}

}  // namespace

error::Result<StoreLock> StoreLock::acquire() {
    auto guard = named_mutex::acquire(store_mutex_name, store_lock_timeout);
    if (!guard) return std::unexpected(guard.error());
    // The call itself succeeded but gave no guard, which is reported as a busy store the user can
    // retry.
    if (!*guard) return error::fail(std::string(store_busy));
    return StoreLock(std::move(**guard));
}

error::Result<std::filesystem::path> path() {
    auto beta = beta_authority::authority_directory();
    if (!beta) return std::unexpected(beta.error());
    return beta->parent_path() / "Voice/pending-invitations.json";
}

// Checks the file's owner, schema and row array but not the rows themselves, so callers test
// is_object before they read a member.
error::Result<Rows> load() {
    auto source = path();
    if (!source) return std::unexpected(source.error());
    auto read = json_file::read_if_present(*source, file_keys);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Rows{};
    const nlohmann::json& file = **read;
    auto owner = beta_authority::load_installation_id();
    if (!owner) return std::unexpected(owner.error());
    // contains has to come before the subscript, because indexing a const JSON object with an
    // absent key is undefined. The schema must be the integer 1; 1.0 and "1" are refused.
    if (!file.is_object() || !has_text(file, "owner", *owner) || !file.contains("schema") ||
        !file["schema"].is_number_integer() || file["schema"].get<std::int64_t>() != 1)
        return error::fail(std::string(identity_mismatch));
    if (!file.contains("rows") || !file["rows"].is_array()) return error::fail(std::string(invalid_history));
    const auto& stored = file["rows"];
    return Rows(stored.begin(), stored.end());
}

// Stamps the file with the current owner, whatever owner the rows were loaded under. The text is
// complete before the write starts, so a row that cannot be serialised leaves the old file in
// place.
error::Status save(const Rows& rows) {
    auto owner = beta_authority::load_installation_id();
    if (!owner) return std::unexpected(owner.error());
    std::string bytes;
    try {
        // Starting from an explicit array makes an empty store read "rows": [], which load
        // accepts; a null would be refused.
        nlohmann::json file = {{"owner", *owner}, {"rows", nlohmann::json::array()}, {"schema", 1}};
        for (const auto& row : rows) file["rows"].push_back(row);
        bytes = file.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(error::Error::json(e.what()));
    }
    auto target = path();
    if (!target) return std::unexpected(target.error());
    return local_settings::write(*target, bytes);
}

error::Status add(std::string_view label, std::string_view code, std::int64_t expires,
                  std::string_view invitation_id) {
    if (!unicode_text::valid_name(label) || code.empty() || invitation_id.empty())
        return error::fail(std::string(label_invalid));
    auto lock = StoreLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto rows = load();
    if (!rows) return std::unexpected(rows.error());
    bool known = std::any_of(rows->begin(), rows->end(), [&](const nlohmann::json& r) {
        return r.is_object() && has_text(r, "code", code);
    });
    // Tested before the limit, so adding a known code again succeeds even with 200 rows stored.
    if (known) return {};
    // Rows in every state count towards the limit, accepted and expired ones included.
    if (rows->size() >= rows_max) return error::fail(std::string(history_limit_reached));
    rows->push_back({{"code", code},
                     {"expires", expires},
                     {"invitation_id", invitation_id},
                     {"known_peers", voice_call::contacts()},
                     {"label", label},
                     {"state", "pending"}});
    return save(*rows);
}

error::Status apply(std::string_view code, const nlohmann::json& reply) {
    auto lock = StoreLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    return apply_locked(code, reply);
}

// Works on a snapshot read without the lock. Each match goes through apply, which takes the lock
// and loads afresh, so a row changed in the meantime is judged by its current state.
error::Status reconcile(const nlohmann::json& contacts) {
    auto rows = load();
    if (!rows) return std::unexpected(rows.error());
    if (!contacts.is_array() || rows->empty()) return {};
    for (const auto& row : *rows) {
        // Expired rows are passed over here too; only a direct verdict can still accept them.
        if (!row.is_object() || !has_text(row, "state", "pending") || !row.contains("invitation_id"))
            continue;
        const auto& invitation_id = row["invitation_id"];
        auto contact = std::find_if(contacts.begin(), contacts.end(), [&](const nlohmann::json& c) {
            if (!c.is_object() || !c.contains("invitation_ids")) return false;
            const auto& ids = c["invitation_ids"];
            // Compares JSON values, type included: an id stored as "7" does not match the number
            // 7.
            return ids.is_array() && std::find(ids.begin(), ids.end(), invitation_id) != ids.end();
        });
        if (contact == contacts.end()) continue;
        // Imitates a service verdict so that acceptance has a single path. A contact without a
        // peer yields null, which that path refuses.
        nlohmann::json reply = {{"accepted", true}, {"peer", contact->value("peer", nlohmann::json())}};
        // The qualified name keeps std::apply out of the overload set, which the std::string
        // argument would otherwise bring in. The first failure ends the loop, with earlier rows
        // already saved.
        if (auto applied = pending_contacts::apply(text_or(row, "code", ""), reply); !applied) return applied;
    }
    return {};
}

error::Status forget_after_revoke(std::string_view code, const nlohmann::json& reply) {
    // "accepted" must be present as a boolean, but either value will do; "inactive" is what has to
    // be true. Without both, the entry is kept.
    auto accepted = reply.is_object() ? reply.find("accepted") : reply.end();
    if (!reply.is_object() || !is_true(reply, "inactive") || accepted == reply.end() ||
        !accepted->is_boolean())
        return error::fail(std::string(deletion_not_confirmed));
    if (code.empty()) return error::fail(std::string(no_invitation_selected));
    auto lock = StoreLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto rows = load();
    if (!rows) return std::unexpected(rows.error());
    auto removed = std::erase_if(
        *rows, [&](const nlohmann::json& r) { return r.is_object() && has_text(r, "code", code); });
    // Finding no such row is a success and leaves the file unwritten, so repeating the call does
    // no harm.
    if (removed == 0) return {};
    return save(*rows);
}

error::Result<std::string> summary() {
    auto rows = load();
    if (!rows) return std::unexpected(rows.error());
    std::string out;
    for (const auto& row : *rows) {
        // Any state other than accepted or expired is shown as pending, and a row that is not an
        // object still gets a line, under the label "Contact".
        if (row.is_object() && has_text(row, "state", "accepted")) continue;
        if (!out.empty()) out += "\r\n";
        out += row.is_object() ? text_or(row, "label", "Contact") : std::string("Contact");
        out += " \u2014 ";
        out += row.is_object() && has_text(row, "state", "expired") ? "Invitation expired"
                                                                    : "Invitation pending";
    }
    return out;
}

}  // namespace pending_contacts
