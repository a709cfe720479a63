#include "contacts/operator_introduction.h"

#include <ostream>

#include "contacts/inbound_introduction.h"
#include "entry/beta_authority.h"
#include "platform/files.h"
#include "platform/local_app_data.h"
#include "platform/random.h"
#include "platform/strict_json.h"

namespace operator_introduction {

namespace {

error::Status report_accepted(const std::filesystem::path& file, const Console& console) {
    auto accepted = inbound_introduction::accept_introduction(file);
    if (!accepted) return std::unexpected(accepted.error());
    const auto& [relationship, path] = *accepted;
    console.out << "CONTACT_ID=" << relationship.contact_id << '\n'
                << "ACCEPTED_BY_SEAT_ID=" << relationship.accepted_by_seat_id << '\n'
                << "INTRODUCING_SEAT_ID=" << relationship.introducing_seat_id << '\n'
                << "RELATIONSHIP_PATH=" << path.string() << '\n'
                << "CONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n"
                << "SCAN_FERROLIN_ACCEPT=PASS\n"
                << std::flush;
    return {};
}

error::Status report_declined(const std::filesystem::path& file, const Console& console) {
    auto declined = inbound_introduction::decline_introduction(file);
    if (!declined) return std::unexpected(declined.error());
    console.out << "CONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n"
                << "INTRODUCTION_DECLINED=TRUE\n"
                << "SCAN_FERROLIN_DECLINE=PASS\n"
                << std::flush;
    return {};
}

}  // namespace

std::string question_text(std::string_view from_seat_id, std::string_view introduction_id) {
    return "Verified Ferrolin introduction.\n\nFrom seat:\n" + std::string(from_seat_id) +
           "\n\nIntroduction:\n" + std::string(introduction_id) + "\n\nAccept this contact?";
}

error::Result<std::filesystem::path> inbound_directory() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(beta_authority::localappdata_not_available));
    return *data / "Introductions" / "Inbound";
}

error::Status receive_invitation_payload(std::string_view payload, const Console& console) {
    if (payload.size() > payload_max_bytes) return error::fail(std::string(payload_too_large));
    if (!strict_json::parse(payload)) return error::fail(std::string(payload_not_json));
    auto folder = inbound_directory();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = files::create_directories(*folder); !made) return made;
    auto file = *folder / ("scan-" + random_source::uuid_v4() + ".json");
    if (auto written = files::write_new_whole(file, payload); !written) return written;

    auto presented = inbound_introduction::present_introduction(file);
    if (!presented) return std::unexpected(presented.error());
    const auto& introduction = presented->introduction.introduction;
    console.out << "REMOTE_INTRODUCTION_VERIFIED=TRUE\n"
                << "INTRODUCING_SEAT_ID=" << introduction.from_seat_id << '\n'
                << "INTRODUCTION_ID=" << introduction.introduction_id << '\n'
                << std::flush;

    int answer =
        console.ask(question_caption, question_text(introduction.from_seat_id, introduction.introduction_id));
    if (answer == answer_yes) return report_accepted(file, console);
    if (answer == answer_no) return report_declined(file, console);
    return error::fail(std::string(dialog_result_invalid) + std::to_string(answer));
}

}  // namespace operator_introduction
