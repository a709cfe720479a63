// A seat's data folder for the contact-file tests: a temporary LOCALAPPDATA with an
// installation id, and a runtime folder of its own for the store lock.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"

namespace seat_files {

inline constexpr const char* own_id = "seat-me";

struct Seat {
    Seat() { fixtures::write_file(profile.beta() / "installation-id.txt", own_id); }
    std::filesystem::path cache() const { return profile.voice() / "paired-contacts.json"; }
    std::filesystem::path pending() const { return profile.voice() / "pending-invitations.json"; }
    std::filesystem::path names() const { return profile.voice() / "contact-names.json"; }
    std::filesystem::path lock_file() const {
        return profile.root() / "run" / "ferrolin" / "FerrolinPendingStore.lock";
    }
    nlohmann::json pending_file() const { return nlohmann::json::parse(fixtures::read_file(pending())); }
    void write_rows(const nlohmann::json& rows) const {
        fixtures::write_file(pending(),
                             nlohmann::json{{"owner", own_id}, {"rows", rows}, {"schema", 1}}.dump());
    }

    fixtures::Profile profile;
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", (profile.root() / "run").string()};
};

}  // namespace seat_files
