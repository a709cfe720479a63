// A prepared statement of the store in use: parameters bound in order, columns read back.
// For the store's own files only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

namespace service_store {

// Binds parameters in order and resets the statement when it goes out of scope, so a
// cached statement never keeps a read transaction or stale bindings open.
class Query {
  public:
    explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
    ~Query() {
        if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& text(const std::string& value) {
        if (statement_)
            ok_ &= sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Query& optional_text(const std::optional<std::string>& value) {
        if (value) return text(*value);
        if (statement_) ok_ &= sqlite3_bind_null(statement_, ++index_) == SQLITE_OK;
        return *this;
    }
    Query& integer(std::int64_t value) {
        if (statement_) ok_ &= sqlite3_bind_int64(statement_, ++index_, value) == SQLITE_OK;
        return *this;
    }
    Query& optional_integer(const std::optional<std::int64_t>& value) {
        if (value) return integer(*value);
        if (statement_) ok_ &= sqlite3_bind_null(statement_, ++index_) == SQLITE_OK;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() {
        if (!statement_ || !ok_) return SQLITE_MISUSE;
        return sqlite3_step(statement_);
    }
    bool done() { return step() == SQLITE_DONE; }
    std::string column_text(int column) const {
        auto* bytes = sqlite3_column_text(statement_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    bool column_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::int64_t column_integer(int column) const { return sqlite3_column_int64(statement_, column); }

  private:
    sqlite3_stmt* statement_;
    int index_ = 0;
    bool ok_ = true;
};

}  // namespace service_store
