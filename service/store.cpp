/*
 * Keeps the service's seats, nonces, calls, missed calls and contacts in one SQLite file, with one
 * writing connection and a set of read-only ones. open() prepares the file and its tables before
 * the readers connect, and from then on work runs as a callback that gets a Session inside a
 * transaction. Session methods note database errors on their connection, and transact() and read()
 * turn a noted error into a failed result after the callback, so an empty or zero answer from a
 * failed query can't pass for a real one. Writers take turns on one mutex, while each reader has
 * its own.
 */
#include "service/store.h"

#include <atomic>
#include <utility>

#include "service/store_query.h"

namespace service_store {

namespace {

// A call is live as long as ended is NULL; the live counts and prune() rely on that. The missed
// table holds its own copy of the caller and the time, so an entry outlives the call row it came
// from.
constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS seats(
    installation_id TEXT PRIMARY KEY,
    public_key TEXT NOT NULL,
    created INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS nonces(
    installation_id TEXT NOT NULL,
    nonce TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    PRIMARY KEY(installation_id, nonce)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS nonces_by_time ON nonces(timestamp);
CREATE TABLE IF NOT EXISTS calls(
    id TEXT PRIMARY KEY,
    caller TEXT NOT NULL,
    recipient TEXT NOT NULL,
    state TEXT NOT NULL,
    offer TEXT NOT NULL,
    answer TEXT,
    reason TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    updated INTEGER NOT NULL,
    ended INTEGER) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS calls_by_caller ON calls(caller, created);
CREATE INDEX IF NOT EXISTS calls_by_recipient ON calls(recipient, created);
CREATE INDEX IF NOT EXISTS calls_by_state ON calls(state, created);
CREATE INDEX IF NOT EXISTS calls_by_end ON calls(ended);
CREATE TABLE IF NOT EXISTS missed(
    owner TEXT NOT NULL,
    id TEXT NOT NULL,
    caller TEXT NOT NULL,
    created INTEGER NOT NULL,
    PRIMARY KEY(owner, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS missed_by_time ON missed(owner, created);
CREATE TABLE IF NOT EXISTS pairings(
    owner TEXT NOT NULL,
    peer TEXT NOT NULL,
    name TEXT NOT NULL,
    invitation_ids TEXT NOT NULL DEFAULT '[]',
    created INTEGER NOT NULL,
    PRIMARY KEY(owner, peer)) WITHOUT ROWID;
)sql";

// read_call() depends on this column order, and calls_of() embeds the text twice in one statement.
const char* const call_columns_sql =
    "SELECT id, caller, recipient, state, offer, answer, reason, created, updated, ended FROM calls ";

Call read_call(const Query& q) {
    Call call;
    call.id = q.column_text(0);
    call.caller = q.column_text(1);
    call.recipient = q.column_text(2);
    call.state = q.column_text(3);
    call.offer = q.column_text(4);
    // An answer that was never given stays an empty optional, distinct from an empty text; ended
    // is treated the same way below.
    if (!q.column_null(5)) call.answer = q.column_text(5);
    call.reason = q.column_text(6);
    call.created = q.column_integer(7);
    call.updated = q.column_integer(8);
    if (!q.column_null(9)) call.ended = q.column_integer(9);
    return call;
}

// SQLite keeps the message and code of the latest call on a connection only, so this has to run
// before the connection is used again or closed.
error::Error sqlite_error(sqlite3* db, std::string_view what) {
    return error::Error::other(std::string(what) + ": " + sqlite3_errmsg(db) + " (" +
                               std::to_string(sqlite3_extended_errcode(db)) + ")");
}

}  // namespace

// SQLite accepts this setting only before the library is initialized, so it must run before the
// first database is opened. Turning off the memory statistics spares the allocator their
// bookkeeping.
error::Status configure_library() {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
        return error::fail("cannot configure SQLite: it is already in use");
    return {};
}

// ---- Store ----

error::Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path, int readers) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // SQLite usually hands back a connection even when opening fails. The error text is read from
    // it first, then it is closed, because no Store owns it yet.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        auto failure = sqlite_error(db, "open " + path.string());
        sqlite3_close(db);
        return error::fail(failure);
    }
    // From here on the Store owns the connection, so the later error returns don't close it by
    // hand.
    std::unique_ptr<Store> store(new Store(db));
    // SQLite falls back to reading a file it may not write: every request would then fail.
    if (sqlite3_db_readonly(db, "main") == 1)
        return error::fail("open " + path.string() + ": the database is read-only");
    sqlite3_busy_timeout(db, 5000);
    // These must run outside a transaction, so they come before migrate(). WAL lets the readers go
    // on while the writer commits.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"}) {
        if (auto done = store->writer_.exec(pragma); !done) return std::unexpected(done.error());
    }
    if (auto migrated = store->migrate(); !migrated) return std::unexpected(migrated.error());
    if (auto created = store->create_pairing_tables(); !created) return std::unexpected(created.error());
    // Readers open last because a read-only connection can't create the file or its tables. With
    // readers at zero none is opened and read() uses the writer.
    for (int i = 0; i < readers; ++i) {
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            auto failure = sqlite_error(reader, "open " + path.string() + " to read");
            sqlite3_close(reader);
            return error::fail(failure);
        }
        sqlite3_busy_timeout(reader, 5000);
        store->readers_.push_back(std::make_unique<Reader>(reader));
    }
    return store;
}

Store::~Store() = default;

// Every cached statement is finalized first: sqlite3_close refuses to close a connection that
// still has statements and would leave it open.
Connection::~Connection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

error::Status Connection::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to SQLite, so it is copied before sqlite3_free releases it.
        std::string text = message ? message : "unknown";
        sqlite3_free(message);
        return error::fail(std::string("database: ") + text);
    }
    return {};
}

// A new file reports version 0 and gets the whole schema; an equal version returns at once, so an
// edit to schema_sql doesn't reach databases already at that version. A newer database is refused
// rather than used with a layout this code doesn't know.
error::Status Store::migrate() {
    int version = 0;
    {
        Query q(writer_.statement("PRAGMA user_version"));
        if (q.step() == SQLITE_ROW) version = static_cast<int>(q.column_integer(0));
    }
    if (version > schema_version)
        return error::fail("database schema " + std::to_string(version) + " is newer than this service (" +
                           std::to_string(schema_version) + ")");
    if (version == schema_version) return {};
    if (auto begun = writer_.exec("BEGIN IMMEDIATE"); !begun) return begun;
    auto created = writer_.exec(schema_sql);
    // The version number lies in the database file and takes part in the transaction, so the
    // tables and their version are stored together or not at all.
    if (created) created = writer_.exec("PRAGMA user_version = 1");
    if (!created) {
        writer_.exec("ROLLBACK");
        return created;
    }
    return writer_.exec("COMMIT");
}

// Prepares each SQL text once per connection and returns the same statement afterwards. Two Query
// objects over the same text at the same time would therefore share one statement and disturb each
// other.
sqlite3_stmt* Connection::statement(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        // Nothing is cached on failure, so the next call tries again. The noted failure makes the
        // current transaction fail even if the caller overlooks the null.
        note_failure();
        return nullptr;
    }
    statements_.emplace(sql, prepared);
    return prepared;
}

// Every way out of a transaction but a commit, a throw included, rolls it back: one left
// open would fail every later request on its connection.
class Rollback {
  public:
    explicit Rollback(Connection& connection) : connection_(&connection) {}
    ~Rollback() {
        if (connection_) connection_->exec("ROLLBACK");
    }
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    void release() { connection_ = nullptr; }

  private:
    Connection* connection_;
};

// True means committed, false that work chose to roll back, and an error that nothing was
// committed by this code path. The work must not start another transaction on the same Store,
// since SQLite doesn't nest BEGIN.
error::Result<bool> Store::transact(bool durable, const std::function<bool(Session&)>& work) {
    std::lock_guard lock(mutex_);
    if (durable_mode_ != durable) {
        if (auto set = writer_.exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); !set)
            return std::unexpected(set.error());
        durable_mode_ = durable;
    }
    // IMMEDIATE takes the write lock now, so a lock conflict shows up here and not halfway through
    // the work.
    if (auto begun = writer_.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    Rollback rollback(writer_);
    // Clears a failure left from earlier use of the connection, which would otherwise be blamed on
    // this work.
    writer_.take_failure();
    Session session(writer_);
    bool commit = work(session);
    // Checked before the callback's answer, so even work that returned true is rolled back if one
    // of its statements failed.
    if (writer_.take_failure()) return error::fail(sqlite_error(writer_.db(), "database"));
    if (!commit) return false;
    // The guard is released only after COMMIT succeeds; a commit that fails, for example on a busy
    // database, is still rolled back.
    if (auto committed = writer_.exec("COMMIT"); !committed) return std::unexpected(committed.error());
    rollback.release();
    return true;
}

error::Status Store::read(const std::function<void(Session&)>& work) {
    // Without readers the work runs on the writer, and returning false rolls back whatever it did.
    if (readers_.empty()) {
        auto done = transact(false, [&](Session& session) {
            work(session);
            return false;
        });
        if (!done) return std::unexpected(done.error());
        return {};
    }
    // Each thread keeps to one reader, so the threads of the service rarely share one.
    static std::atomic<std::size_t> next_slot{0};
    // Slots are handed out in order of first use. With four readers, the fifth thread gets slot 4,
    // and 4 % 4 puts it on reader 0 beside the first, which is why the reader still needs its
    // mutex.
    thread_local std::size_t slot = next_slot++;
    Reader& reader = *readers_[slot % readers_.size()];
    std::lock_guard lock(reader.mutex);
    Connection& connection = reader.connection;
    // One transaction around the whole callback gives all its queries the same snapshot. The guard
    // is never released here, so it ends with ROLLBACK, and as it is declared after the lock it
    // does so while the reader is still held.
    if (auto begun = connection.exec("BEGIN"); !begun) return begun;
    Rollback rollback(connection);
    connection.take_failure();
    Session session(connection);
    work(session);
    if (connection.take_failure()) return error::fail(sqlite_error(connection.db(), "database"));
    return {};
}

// The three deletes share one transaction, so a failure in any of them undoes them all. The bounds
// are strict: a row exactly at its limit stays.
error::Status Store::prune(std::int64_t nonces_before, std::int64_t calls_ended_before,
                           std::int64_t missed_before) {
    auto done = transact(false, [&](Session&) {
        bool ok =
            Query(writer_.statement("DELETE FROM nonces WHERE timestamp < ?")).integer(nonces_before).done();
        // Live calls have no end time and are kept however old they are.
        ok = ok && Query(writer_.statement("DELETE FROM calls WHERE ended IS NOT NULL AND ended < ?"))
                       .integer(calls_ended_before)
                       .done();
        ok = ok &&
             Query(writer_.statement("DELETE FROM missed WHERE created < ?")).integer(missed_before).done();
        if (!ok) writer_.note_failure();
        return ok;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

// ---- Session ----

std::optional<std::string> Session::seat_key(const std::string& installation_id) {
    Query q(store_.statement("SELECT public_key FROM seats WHERE installation_id = ?"));
    q.text(installation_id);
    int step = q.step();
    if (step == SQLITE_ROW) return q.column_text(0);
    if (step != SQLITE_DONE) store_.note_failure();
    return std::nullopt;
}

// A plain INSERT, so a seat that is already bound makes it fail and the key stored first stays in
// place.
error::Status Session::bind_seat(const std::string& installation_id, const std::string& public_key,
                                 std::int64_t now) {
    Query q(store_.statement("INSERT INTO seats(installation_id, public_key, created) VALUES(?, ?, ?)"));
    if (!q.text(installation_id).text(public_key).integer(now).done()) {
        store_.note_failure();
        return error::fail("bind seat failed");
    }
    return {};
}

// False can also come from a failed query; the noted failure then makes the transaction return an
// error.
bool Session::nonce_used(const std::string& installation_id, const std::string& nonce) {
    Query q(store_.statement("SELECT 1 FROM nonces WHERE installation_id = ? AND nonce = ?"));
    q.text(installation_id).text(nonce);
    int step = q.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) store_.note_failure();
    return step == SQLITE_ROW;
}

// The key spans seat and nonce: the same seat can't store a nonce twice, but two seats may use
// equal ones.
error::Status Session::record_nonce(const std::string& installation_id, const std::string& nonce,
                                    std::int64_t timestamp) {
    Query q(store_.statement("INSERT INTO nonces(installation_id, nonce, timestamp) VALUES(?, ?, ?)"));
    if (!q.text(installation_id).text(nonce).integer(timestamp).done()) {
        store_.note_failure();
        return error::fail("record nonce failed");
    }
    return {};
}

error::Status Session::insert_call(const Call& c) {
    Query q(store_.statement(
        "INSERT INTO calls(id, caller, recipient, state, offer, answer, reason, created, updated, ended) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.text(c.id).text(c.caller).text(c.recipient).text(c.state).text(c.offer).optional_text(c.answer);
    q.text(c.reason).integer(c.created).integer(c.updated).optional_integer(c.ended);
    if (!q.done()) {
        store_.note_failure();
        return error::fail("insert call failed");
    }
    return {};
}

std::optional<Call> Session::find_call(const std::string& id) {
    static const std::string sql = std::string(call_columns_sql) + "WHERE id = ?";
    Query q(store_.statement(sql.c_str()));
    q.text(id);
    int step = q.step();
    if (step == SQLITE_ROW) return read_call(q);
    if (step != SQLITE_DONE) store_.note_failure();
    return std::nullopt;
}

// The caller, recipient and creation time are not written, so they stay as insert_call() stored
// them.
error::Status Session::update_call(const Call& c) {
    Query q(
        store_.statement("UPDATE calls SET state = ?, offer = ?, answer = ?, reason = ?, updated = ?, ended "
                         "= ? WHERE id = ?"));
    q.text(c.state)
        .text(c.offer)
        .optional_text(c.answer)
        .text(c.reason)
        .integer(c.updated)
        .optional_integer(c.ended)
        .text(c.id);
    if (!q.done()) {
        store_.note_failure();
        return error::fail("update call failed");
    }
    return {};
}

// Takes the seat's calls on either side, live ones and those that ended at ended_since or later.
// Live calls sort first, then newer before older, with the id settling ties. With limit 2, a live
// call created at 100 and ended ones from 200 and 300 give 100, then 300.
std::vector<Call> Session::calls_of(const std::string& seat, std::int64_t ended_since, int limit) {
    // The numbered parameters are reused in both halves, so three bound values are enough. The
    // limit stands outside the union and applies to the merged order.
    static const std::string mine = std::string("SELECT * FROM (") + call_columns_sql +
                                    "WHERE caller = ?1 AND (ended IS NULL OR ended >= ?2) UNION ALL " +
                                    call_columns_sql +
                                    "WHERE recipient = ?1 AND (ended IS NULL OR ended >= ?2)) "
                                    "ORDER BY ended IS NULL DESC, created DESC, id ASC LIMIT ?3";
    Query q(store_.statement(mine.c_str()));
    q.text(seat).integer(ended_since).integer(limit);
    std::vector<Call> out;
    int step = 0;
    while ((step = q.step()) == SQLITE_ROW) out.push_back(read_call(q));
    if (step != SQLITE_DONE) store_.note_failure();
    return out;
}

int Session::live_calls(const std::string& caller, const std::string& recipient) {
    Query q(
        store_.statement("SELECT count(*) FROM calls WHERE caller = ? AND recipient = ? AND ended IS NULL"));
    q.text(caller).text(recipient);
    if (q.step() != SQLITE_ROW) {
        store_.note_failure();
        return 0;
    }
    return static_cast<int>(q.column_integer(0));
}

int Session::live_calls_to(const std::string& recipient) {
    Query q(store_.statement("SELECT count(*) FROM calls WHERE recipient = ? AND ended IS NULL"));
    q.text(recipient);
    if (q.step() != SQLITE_ROW) {
        store_.note_failure();
        return 0;
    }
    return static_cast<int>(q.column_integer(0));
}

// Counts calls that have rung since created_by or earlier; the bound is inclusive and matches the
// one in expire_ringing().
int Session::ringing_to(const std::string& recipient, std::int64_t created_by) {
    Query q(store_.statement(
        "SELECT count(*) FROM calls WHERE recipient = ? AND state = 'ringing' AND created <= ?"));
    q.text(recipient).integer(created_by);
    if (q.step() != SQLITE_ROW) {
        store_.note_failure();
        return 0;
    }
    return static_cast<int>(q.column_integer(0));
}

// Copies the calls to the missed list before marking them expired; the other way round, the copy
// would find none still ringing. Both statements use the same bound: with created_by = 940 a call
// from 940 expires and one from 941 rings on.
error::Status Session::expire_ringing(std::int64_t created_by, std::int64_t now, const std::string& reason) {
    bool ok = Query(store_.statement("INSERT OR IGNORE INTO missed(owner, id, caller, created) "
                                     "SELECT recipient, id, caller, created FROM calls "
                                     "WHERE state = 'ringing' AND created <= ?"))
                  .integer(created_by)
                  .done();
    ok =
        ok && Query(store_.statement("UPDATE calls SET state = 'expired', reason = ?, updated = ?, ended = ? "
                                     "WHERE state = 'ringing' AND created <= ?"))
                  .text(reason)
                  .integer(now)
                  .integer(now)
                  .integer(created_by)
                  .done();
    if (!ok) {
        store_.note_failure();
        return error::fail("expire calls failed");
    }
    return {};
}

// Uses the call's creation time, not the current one, as expire_ringing() does. A call that is
// already listed is ignored, so repeating this adds no second entry.
error::Status Session::record_missed(const Call& call) {
    Query q(store_.statement("INSERT OR IGNORE INTO missed(owner, id, caller, created) VALUES (?, ?, ?, ?)"));
    q.text(call.recipient).text(call.id).text(call.caller).integer(call.created);
    if (!q.done()) {
        store_.note_failure();
        return error::fail("record missed call failed");
    }
    return {};
}

std::vector<Missed> Session::missed_of(const std::string& owner, std::int64_t since, int limit) {
    Query q(
        store_.statement("SELECT id, caller, created FROM missed WHERE owner = ? AND created >= ? "
                         "ORDER BY created DESC, id ASC LIMIT ?"));
    q.text(owner).integer(since).integer(limit);
    std::vector<Missed> out;
    int step = 0;
    while ((step = q.step()) == SQLITE_ROW)
        out.push_back({q.column_text(0), q.column_text(1), q.column_integer(2)});
    if (step != SQLITE_DONE) store_.note_failure();
    return out;
}

// Having nothing to clear also counts as success.
error::Status Session::clear_missed(const std::string& owner) {
    if (!Query(store_.statement("DELETE FROM missed WHERE owner = ?")).text(owner).done()) {
        store_.note_failure();
        return error::fail("clear missed failed");
    }
    return {};
}

nlohmann::json Session::contacts_of(const std::string& owner) {
    Query q(
        store_.statement("SELECT peer, name, invitation_ids FROM pairings WHERE owner = ? ORDER BY peer"));
    q.text(owner);
    nlohmann::json out = nlohmann::json::array();
    int step = 0;
    while ((step = q.step()) == SQLITE_ROW) {
        // Text that doesn't parse to an array gives an empty id list instead of a throw, so one
        // bad row doesn't hide the other contacts.
        nlohmann::json ids = nlohmann::json::parse(q.column_text(2), nullptr, false);
        if (!ids.is_array()) ids = nlohmann::json::array();
        out.push_back({{"invitation_ids", ids}, {"name", q.column_text(1)}, {"peer", q.column_text(0)}});
    }
    if (step != SQLITE_DONE) store_.note_failure();
    return out;
}

}  // namespace service_store
