// Contact relationship files as an accepted introduction leaves them, written straight into
// a seat's data folder so that tests can make two seats contacts without the service.
#pragma once

#include <filesystem>
#include <string>

namespace contact_files {

// The installation id of the seat whose LOCALAPPDATA is `local_app_data`.
std::string installation_id(const std::filesystem::path& local_app_data);
// Makes `peer` a saved contact of that seat; its installation id must exist.
void add_contact(const std::filesystem::path& local_app_data, const std::string& peer);

}  // namespace contact_files
