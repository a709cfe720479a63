// The service's store of record: seats and their keys, recent nonces, calls, missed calls
// and pairings, in one SQLite database in WAL mode. Every statement is prepared with
// bound parameters; one connection serves all workers behind one lock, and each request
// is one transaction that commits whole or not at all.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace service_store {

inline constexpr int schema_version = 1;

// Sets up the SQLite library for a process with many threads, each with its connection:
// no count of memory, which would take one lock of the whole library on every allocation
// of every connection. Once, at start, before any store is opened.
error::Status configure_library();

struct Call {
    std::string id;
    std::string caller;
    std::string recipient;
    std::string state;
    std::string offer;  // the caller's session description as JSON text
    std::optional<std::string> answer;
    std::string reason;
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::optional<std::int64_t> ended;
};

struct Missed {
    std::string id;
    std::string caller;
    std::int64_t created = 0;
};

// A pairing code as the service keeps it: only the code's hash, never the code.
struct PairInvitation {
    std::string id;
    std::string code_hash;
    std::string creator;
    std::string creator_name;
    std::string state;  // "pending", "accepted" or "revoked"
    std::optional<std::string> acceptor;
    std::int64_t created = 0;
    std::int64_t expires = 0;
};

class Store;

// One SQLite connection and its prepared statements, used by one thread at a time.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db() const { return db_; }
    error::Status exec(const char* sql);
    // Prepared once and kept; nullptr (and a noted failure) when it does not prepare.
    sqlite3_stmt* statement(const char* sql);
    void note_failure() { failed_ = true; }
    // Clears the noted failure and says whether there was one.
    bool take_failure() { return std::exchange(failed_, false); }

  private:
    sqlite3* db_;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
    bool failed_ = false;
};

// The operations of one transaction; only valid inside Store::transact or Store::read
// (where only the reading ones work).
class Session {
  public:
    std::optional<std::string> seat_key(const std::string& installation_id);
    error::Status bind_seat(const std::string& installation_id, const std::string& public_key,
                            std::int64_t now);

    // The introduction route's credential nonces (signed requests use service_nonces).
    bool nonce_used(const std::string& installation_id, const std::string& nonce);
    error::Status record_nonce(const std::string& installation_id, const std::string& nonce,
                               std::int64_t timestamp);

    error::Status insert_call(const Call& call);
    std::optional<Call> find_call(const std::string& id);
    error::Status update_call(const Call& call);
    // At most `limit` of this seat's calls that are live or ended at or after
    // `ended_since`: live ones first, each group newest first.
    std::vector<Call> calls_of(const std::string& seat, std::int64_t ended_since, int limit);
    // Live calls from `caller` to `recipient`, and live calls to `recipient` from anyone.
    int live_calls(const std::string& caller, const std::string& recipient);
    int live_calls_to(const std::string& recipient);
    // Calls to `recipient` still ringing that were created at or before `created_by`.
    int ringing_to(const std::string& recipient, std::int64_t created_by);
    // Ends every call still ringing that was created at or before `created_by` as
    // "expired" and records it as missed by its recipient.
    error::Status expire_ringing(std::int64_t created_by, std::int64_t now, const std::string& reason);

    // Records `call` as missed by its recipient (once; a second record of it is ignored).
    error::Status record_missed(const Call& call);
    // At most `limit` missed calls of `owner` created at or after `since`, newest first.
    std::vector<Missed> missed_of(const std::string& owner, std::int64_t since, int limit);
    error::Status clear_missed(const std::string& owner);

    // This seat's paired contacts as the poll reply carries them.
    nlohmann::json contacts_of(const std::string& owner);

    // Pairing (service/pairing_store.cpp).
    error::Status insert_invitation(const PairInvitation& invitation);
    std::optional<PairInvitation> find_invitation(const std::string& code_hash);
    error::Status update_invitation(const PairInvitation& invitation);
    int invitations_created_since(const std::string& creator, std::int64_t since);
    // Code lookups of `seat` that found nothing it may use, since `since`.
    int pair_failures_since(const std::string& seat, std::int64_t since);
    // Records one at `now` and drops this seat's records from before `forget_before`.
    error::Status record_pair_failure(const std::string& seat, std::int64_t now, std::int64_t forget_before);
    int contact_count(const std::string& owner);
    bool paired(const std::string& owner, const std::string& peer);
    // Lists `peer` among `owner`'s contacts under `name`, adding `invitation_id` to the
    // invitations that paired them; an existing pairing takes the new name.
    error::Status pair(const std::string& owner, const std::string& peer, const std::string& name,
                       const std::string& invitation_id, std::int64_t now);

  private:
    friend class Store;
    explicit Session(Connection& connection) : store_(connection) {}
    Connection& store_;
};

class Store {
  public:
    // `readers` connections of their own serve Store::read beside the one writer.
    static error::Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, int readers = 4);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `work` in one transaction and commits when it returns true; rolls back when it
    // returns false, a statement failed or `work` threw (the exception goes on). `durable` commits with a
    // sync to the disk; otherwise the commit survives a crash of the process but not of the machine.
    error::Result<bool> transact(bool durable, const std::function<bool(Session&)>& work);
    // Runs `work` in one read transaction on a read connection: it sees one committed state
    // and never waits for a writer (WAL).
    error::Status read(const std::function<void(Session&)>& work);

    // Drops what no request can see any more: nonces older than `nonces_before`, calls
    // ended before `calls_ended_before`, missed calls created before `missed_before`.
    error::Status prune(std::int64_t nonces_before, std::int64_t calls_ended_before,
                        std::int64_t missed_before);

  private:
    explicit Store(sqlite3* db) : writer_(db) {}
    error::Status migrate();
    error::Status create_pairing_tables();

    struct Reader {
        explicit Reader(sqlite3* db) : connection(db) {}
        std::mutex mutex;
        Connection connection;
    };

    std::mutex mutex_;  // the writer's
    Connection writer_;
    std::optional<bool> durable_mode_;
    std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace service_store
