// The pending-invitation store: one file of this seat's pairing invitations, and the
// cross-process lock that serialises every change of it and of the contact-names file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/named_mutex.h"

namespace pending_contacts {

inline constexpr std::string_view store_busy = "Invitation storage busy; retry";
inline constexpr std::string_view identity_mismatch = "Invitation history identity mismatch";
inline constexpr std::string_view invalid_history = "Invalid invitation history";
inline constexpr std::string_view server_update_required = "Server update required to finish this invitation";
inline constexpr std::string_view new_contact_label = "New contact";
inline constexpr std::string_view label_invalid = "Enter a new contact name (1\u201380 characters)";
inline constexpr std::string_view history_limit_reached = "Invitation history limit reached";
inline constexpr std::string_view deletion_not_confirmed =
    "Server did not confirm invitation deletion; entry retained";
inline constexpr std::string_view no_invitation_selected = "No invitation selected";
inline constexpr std::size_t rows_max = 200;
inline constexpr auto store_lock_timeout = std::chrono::milliseconds(3000);

using Rows = std::vector<nlohmann::json>;

// Held from before a load until after the save. The thread holding it may take it again
// (contact names are written while an invitation is being marked accepted).
class StoreLock {
  public:
    static error::Result<StoreLock> acquire();

  private:
    explicit StoreLock(named_mutex::Guard guard) : guard_(std::move(guard)) {}
    named_mutex::Guard guard_;
};

error::Result<std::filesystem::path> path();

// The rows of this seat's file; no file means none. Takes no lock.
error::Result<Rows> load();

// Writes the whole file. Takes no lock: its callers hold it.
error::Status save(const Rows& rows);

// Records a new invitation: `label` is the name the user wants to see for the new contact,
// the rest the /v2/pair/create reply. Adding a code the file already holds changes nothing.
error::Status add(std::string_view label, std::string_view code, std::int64_t expires,
                  std::string_view invitation_id);

// Applies the service's verdict on one code ({"accepted", "expired", "peer"}).
error::Status apply(std::string_view code, const nlohmann::json& reply);

// Marks pending rows accepted whose invitation id the service's paired contacts list.
error::Status reconcile(const nlohmann::json& contacts);

// Deletes the rows of `code` once the /v2/pair/revoke reply confirms the revocation.
error::Status forget_after_revoke(std::string_view code, const nlohmann::json& reply);

// One line per invitation not yet accepted ("<label> \u2014 Invitation pending" or
// "... Invitation expired"), joined by CR LF. Takes no lock.
error::Result<std::string> summary();

}  // namespace pending_contacts
