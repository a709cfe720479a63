#include "support/contact_files.h"

#include "contacts/inbound_introduction.h"
#include "entry/beta_authority.h"
#include "support/fixtures.h"

namespace contact_files {

std::string installation_id(const std::filesystem::path& local_app_data) {
    const auto text = fixtures::read_file(local_app_data / "Ferrolin" / "Beta" / "installation-id.txt");
    return std::string(beta_authority::trim_white_space(text));
}

void add_contact(const std::filesystem::path& local_app_data, const std::string& peer) {
    const auto own = installation_id(local_app_data);
    auto [a, b] = inbound_introduction::seat_order(own, peer);
    const inbound_introduction::ContactRelationship record{
        std::string(inbound_introduction::relationship_schema_v2),
        inbound_introduction::contact_id(own, peer),
        a,
        b,
        peer,
        own,
        "entitlement-test",
        "introduction-test",
        std::string(64, '0'),
        1700000000,
    };
    const auto folder = local_app_data / "Ferrolin" / "Contacts";
    std::filesystem::create_directories(folder);
    fixtures::write_file(folder / (record.contact_id + ".json"), inbound_introduction::to_file_text(record));
}

}  // namespace contact_files
