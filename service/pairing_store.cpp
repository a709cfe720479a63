// The pairing tables of the store: invitations by the hash of their code, failed code
// lookups per seat, and the paired contacts of every seat.
#include <nlohmann/json.hpp>

#include "service/store.h"
#include "service/store_query.h"

namespace service_store {

namespace {

// An invitation is looked up by the hash of its code, and UNIQUE on code_hash means one hash can
// match at most one row. pair_failures has no key, so two failures of a seat within the same
// second are two rows and both count. The pairings table is not created here but in the schema
// that migrate() runs.
constexpr const char* pairing_schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS pair_invitations(
    id TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL UNIQUE,
    creator TEXT NOT NULL,
    creator_name TEXT NOT NULL,
    state TEXT NOT NULL,
    acceptor TEXT,
    created INTEGER NOT NULL,
    expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS pair_invitations_by_creator ON pair_invitations(creator, created);
CREATE TABLE IF NOT EXISTS pair_failures(
    seat TEXT NOT NULL,
    at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS pair_failures_by_seat ON pair_failures(seat, at);
)sql";

// read_invitation() reads these columns by position, so a change of order here must be made there
// too. The trailing space lets a WHERE clause be appended directly.
const char* const invitation_columns_sql =
    "SELECT id, code_hash, creator, creator_name, state, acceptor, created, expires FROM pair_invitations ";

PairInvitation read_invitation(const Query& q) {
    PairInvitation invitation;
    invitation.id = q.column_text(0);
    invitation.code_hash = q.column_text(1);
    invitation.creator = q.column_text(2);
    invitation.creator_name = q.column_text(3);
    invitation.state = q.column_text(4);
    // NULL means that no acceptor is stored yet; the optional then stays empty, which differs from
    // an empty text.
    if (!q.column_null(5)) invitation.acceptor = q.column_text(5);
    invitation.created = q.column_integer(6);
    invitation.expires = q.column_integer(7);
    return invitation;
}

}  // namespace

// Created on every start, so a database made before pairing was served gains them too.
error::Status Store::create_pairing_tables() {
    // These statements run outside a transaction and outside the version check. Each has IF NOT
    // EXISTS, so a start that was cut short is completed by the next one.
    return writer_.exec(pairing_schema_sql);
}

// A repeated id or code_hash breaks a key and fails the insert. The failure is also noted on the
// connection, so transact() refuses to commit even if the caller ignores the returned status.
error::Status Session::insert_invitation(const PairInvitation& i) {
    Query q(
        store_.statement("INSERT INTO pair_invitations(id, code_hash, creator, creator_name, state, "
                         "acceptor, created, expires) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
    q.text(i.id)
        .text(i.code_hash)
        .text(i.creator)
        .text(i.creator_name)
        .text(i.state)
        .optional_text(i.acceptor);
    q.integer(i.created).integer(i.expires);
    if (!q.done()) {
        store_.note_failure();
        return error::fail("insert invitation failed");
    }
    return {};
}

// Returns the row whatever its state or expiry, so the caller has to check both. Nothing is
// returned for an unknown hash and for a failed query alike; only the noted failure tells them
// apart, and it makes the surrounding transaction return an error.
std::optional<PairInvitation> Session::find_invitation(const std::string& code_hash) {
    static const std::string sql = std::string(invitation_columns_sql) + "WHERE code_hash = ?";
    Query q(store_.statement(sql.c_str()));
    q.text(code_hash);
    int step = q.step();
    if (step == SQLITE_ROW) return read_invitation(q);
    if (step != SQLITE_DONE) store_.note_failure();
    return std::nullopt;
}

// Writes only the state and the acceptor; changes to the other fields of the struct are not
// stored. An id that matches no row still counts as success.
error::Status Session::update_invitation(const PairInvitation& i) {
    Query q(store_.statement("UPDATE pair_invitations SET state = ?, acceptor = ? WHERE id = ?"));
    if (!q.text(i.state).optional_text(i.acceptor).text(i.id).done()) {
        store_.note_failure();
        return error::fail("update invitation failed");
    }
    return {};
}

namespace {

// The single integer a COUNT query gives, or nothing when the statement failed.
std::optional<std::int64_t> single_integer(Query& q) {
    // COUNT gives one row even when nothing matches, so any other result of the step is a failure
    // and not a zero.
    if (q.step() != SQLITE_ROW) return std::nullopt;
    return q.column_integer(0);
}

}  // namespace

// The bound is inclusive: with since = 3600 an invitation created at 3600 counts and one at 3599
// does not. A failed query gives 0, but the noted failure keeps the transaction from committing on
// that number.
int Session::invitations_created_since(const std::string& creator, std::int64_t since) {
    Query q(store_.statement("SELECT COUNT(*) FROM pair_invitations WHERE creator = ? AND created >= ?"));
    auto n = single_integer(q.text(creator).integer(since));
    if (!n) store_.note_failure();
    return n ? static_cast<int>(*n) : 0;
}

int Session::pair_failures_since(const std::string& seat, std::int64_t since) {
    Query q(store_.statement("SELECT COUNT(*) FROM pair_failures WHERE seat = ? AND at >= ?"));
    auto n = single_integer(q.text(seat).integer(since));
    if (!n) store_.note_failure();
    return n ? static_cast<int>(*n) : 0;
}

// Drops the seat's old failures before adding the new one, so its rows don't pile up. The delete
// is strict while pair_failures_since() is inclusive: with forget_before = 940 a row at 939 goes
// and one at 940 stays countable. The new row lasts only if the surrounding transaction commits,
// even when the request itself is refused.
error::Status Session::record_pair_failure(const std::string& seat, std::int64_t now,
                                           std::int64_t forget_before) {
    bool ok = Query(store_.statement("DELETE FROM pair_failures WHERE seat = ? AND at < ?"))
                  .text(seat)
                  .integer(forget_before)
                  .done();
    ok = ok && Query(store_.statement("INSERT INTO pair_failures(seat, at) VALUES(?, ?)"))
                   .text(seat)
                   .integer(now)
                   .done();
    if (!ok) {
        store_.note_failure();
        return error::fail("record pairing failure failed");
    }
    return {};
}

int Session::contact_count(const std::string& owner) {
    Query q(store_.statement("SELECT COUNT(*) FROM pairings WHERE owner = ?"));
    auto n = single_integer(q.text(owner));
    if (!n) store_.note_failure();
    return n ? static_cast<int>(*n) : 0;
}

bool Session::paired(const std::string& owner, const std::string& peer) {
    Query q(store_.statement("SELECT 1 FROM pairings WHERE owner = ? AND peer = ?"));
    int step = q.text(owner).text(peer).step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) store_.note_failure();
    return step == SQLITE_ROW;
}

// Stores one direction only, the peer as the owner sees it; a mutual pairing takes a second call
// with the seats swapped. The row is read and then written back, so both steps must run in the
// same write transaction.
error::Status Session::pair(const std::string& owner, const std::string& peer, const std::string& name,
                            const std::string& invitation_id, std::int64_t now) {
    nlohmann::json ids = nlohmann::json::array();
    {
        Query q(store_.statement("SELECT invitation_ids FROM pairings WHERE owner = ? AND peer = ?"));
        int step = q.text(owner).text(peer).step();
        if (step == SQLITE_ROW) {
            // With exceptions turned off, unreadable text parses to a discarded value, which is
            // not an array, and the list starts afresh.
            ids = nlohmann::json::parse(q.column_text(0), nullptr, false);
            if (!ids.is_array()) ids = nlohmann::json::array();
        } else if (step != SQLITE_DONE) {
            store_.note_failure();
            return error::fail("read pairing failed");
        }
    }
    ids.push_back(invitation_id);
    // Pairing again replaces the name and the id list but keeps the first created time. For
    // example, a stored ["a"] with invitation b becomes ["a","b"] in the same row.
    Query q(store_.statement(
        "INSERT INTO pairings(owner, peer, name, invitation_ids, created) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(owner, peer) DO UPDATE SET name = excluded.name, invitation_ids = "
        "excluded.invitation_ids"));
    if (!q.text(owner).text(peer).text(name).text(ids.dump()).integer(now).done()) {
        store_.note_failure();
        return error::fail("store pairing failed");
    }
    return {};
}

}  // namespace service_store
