// Makes the Echo test seat and the user's own seat saved contacts of each other, the way two
// people would: each asks the calling service for a signed introduction of itself and the
// other accepts it with the executable's accept role. Runs on every start and introduces a
// pair only once.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "entry/voice_identity.h"
#include "platform/error.h"

namespace echo_setup {

inline constexpr std::string_view contact_name = "Echo test";
inline constexpr std::string_view unreachable_prefix = "The seat could not reach the calling service: ";
inline constexpr std::string_view same_seat =
    "The Echo test seat's data folder holds this user's own seat; give it a folder of its own";

// The lines a seat's "prepare" run prints.
inline constexpr std::string_view seat_id_key = "SEAT_ID";
inline constexpr std::string_view contacts_folder_key = "CONTACTS_FOLDER";

struct Programs {
    std::filesystem::path quodell;    // ferrolin-quodell, whose roles introduce and accept
    std::filesystem::path echo_seat;  // the Echo test seat's own program, for its "prepare" run
};

// The seat identity of this process's data folder, created on a fresh profile and shown to
// the service with one poll, reported as SEAT_ID= and CONTACTS_FOLDER= lines on `out`.
error::Result<voice_identity::Identity> online();
error::Status prepare(std::ostream& out);

// Introduces the Echo test seat whose LOCALAPPDATA is `echo_folder` and this process's own
// seat to each other where either is not yet a saved contact of the other, then names the
// Echo test seat "Echo test" in this seat's contact names unless the user has named it.
// Reports ECHO_SEAT_ID=, SEAT_ID= and INTRODUCTIONS= (how many it made) on `out`.
error::Status introduce(const std::filesystem::path& echo_folder, const Programs& programs,
                        std::ostream& out);

}  // namespace echo_setup
