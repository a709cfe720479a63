/*
 * Reads a seat's installation id from its data folder and writes a contact file named after the
 * contact id of that seat and its peer.
 */
#include "support/contact_files.h"

#include "contacts/inbound_introduction.h"
#include "entry/beta_authority.h"
#include "support/fixtures.h"

namespace contact_files {

std::string installation_id(const std::filesystem::path& local_app_data) {
    const auto text = fixtures::read_file(local_app_data / "Ferrolin" / "Beta" / "installation-id.txt");
    // Trimmed so that a line break at the end of the file does not become part of the id.
    return std::string(beta_authority::trim_white_space(text));
}

void add_contact(const std::filesystem::path& local_app_data, const std::string& peer) {
    const auto own = installation_id(local_app_data);
    fixtures::write_file(
        local_app_data / "Ferrolin" / "Contacts" / (inbound_introduction::contact_id(own, peer) + ".json"),
        fixtures::contact_relationship(own, peer));
}

}  // namespace contact_files
