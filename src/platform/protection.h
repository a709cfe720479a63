// Data protection for the current user, in place of a system keystore: authenticated
// encryption under a random per-user key kept outside the data folder and mixed with the
// machine id, so a blob copied to another user or another machine does not open.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace protection {

// Followed by the key file's path and ".": unprotecting without the key that protected.
inline constexpr std::string_view protection_key_missing =
    "Protection key missing. Restore the original protection key file ";
// Followed by the read error of /etc/machine-id.
inline constexpr std::string_view machine_id_unreadable = "Machine id unreadable: /etc/machine-id: ";

// $XDG_CONFIG_HOME/ferrolin/protection.key, else ~/.config/ferrolin/protection.key.
error::Result<std::string> key_path();

// Encrypts `plain`; creates the per-user key on first use (folder 0700, file 0600).
error::Result<std::string> protect(std::string_view plain);

// Decrypts a blob made by protect() for this user on this machine. Never creates the key:
// without it the error is protection_key_missing. An unreadable machine id is an error here
// and in protect().
error::Result<std::string> unprotect(std::string_view blob);

}  // namespace protection
