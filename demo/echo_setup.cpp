#include "echo_setup.h"

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "calling/voice_call_worker.h"
#include "contacts/contact_names.h"
#include "contacts/inbound_introduction.h"
#include "entry/voice_identity.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/random.h"

namespace echo_setup {

namespace {

namespace fs = std::filesystem;
using Lines = std::map<std::string, std::string, std::less<>>;

// A role asks the service once; this is generous for a loopback service on a busy machine.
constexpr std::chrono::seconds role_limit{60};
constexpr std::size_t error_text_cap_bytes = 4096;

// One seat's side of the setup: its environment, and where it keeps what the roles need.
struct Seat {
    std::vector<std::string> environment;
    fs::path scratch;  // a folder of its own for the roles' standard error
};

std::string trimmed_tail(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto line = text.rfind('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
}

// Runs `program` for `seat` and returns its KEY=VALUE lines; a failure carries the last line
// the program wrote to standard error.
error::Result<Lines> run(const fs::path& program, const std::vector<std::string>& arguments,
                         const Seat& seat) {
    const auto err = seat.scratch / ("echo-setup-" + random_source::uuid_v4() + ".err");
    auto child = child_process::spawn({.program = program,
                                       .arguments = arguments,
                                       .environment = seat.environment,
                                       .out = child_process::Pipe{},
                                       .err = child_process::File{err}});
    if (!child) return std::unexpected(child.error());
    const auto deadline = child_process::Clock::now() + role_limit;
    Lines lines;
    while (auto line = child_process::read_line(child->out.get(), deadline))
        if (const auto eq = line->find('='); eq != std::string::npos)
            lines[line->substr(0, eq)] = line->substr(eq + 1);
    const auto outcome = child_process::stop(child->pid, 0, deadline);
    auto written = files::read(err, error_text_cap_bytes);
    files::remove_quietly(err);
    if (outcome.exit_status() == 0) return lines;
    // Named by its role: the program is one of two, and its path says little.
    const std::string what = "The " + arguments.front() + " step";
    const std::string said = written ? trimmed_tail(*written) : std::string();
    return error::fail(what + " failed" + (said.empty() ? std::string() : ": " + said));
}

error::Result<std::string> value(const Lines& lines, std::string_view key, std::string_view program) {
    const auto found = lines.find(key);
    if (found == lines.end() || found->second.empty())
        return error::fail(std::string(program) + " printed no " + std::string(key));
    return found->second;
}

// `from` asks for an introduction of itself and `to` accepts it.
error::Status introduce_one(const fs::path& quodell, const Seat& from, const Seat& to) {
    auto introduced = run(quodell, {"introduction"}, from);
    if (!introduced) return std::unexpected(introduced.error());
    auto path = value(*introduced, "INTRODUCTION_JSON_PATH", "introduction");
    if (!path) return std::unexpected(path.error());
    auto accepted = run(quodell, {"accept", *path}, to);
    if (!accepted) return std::unexpected(accepted.error());
    return {};
}

}  // namespace

// The service introduces only seats it has seen: one poll shows it the seat's key, as the
// call worker's first poll would.
error::Result<voice_identity::Identity> online() {
    auto identity = voice_identity::Identity::prepare();
    if (!identity) return std::unexpected(identity.error());
    if (auto polled = identity->send(voice_call::poll_route, nlohmann::json::object()); !polled)
        return std::unexpected(polled.error().prefixed(unreachable_prefix));
    return identity;
}

error::Status prepare(std::ostream& out) {
    auto identity = online();
    if (!identity) return std::unexpected(identity.error());
    auto contacts = inbound_introduction::contacts_directory();
    if (!contacts) return std::unexpected(contacts.error());
    out << seat_id_key << '=' << identity->installation_id() << '\n'
        << contacts_folder_key << '=' << contacts->string() << '\n'
        << std::flush;
    return {};
}

error::Status introduce(const fs::path& echo_folder, const Programs& programs, std::ostream& out) {
    // The user's seat is this process's own, prepared and brought online as the calling
    // window would on its first start; the Echo test seat's in its own folder by its own
    // program.
    auto own = online();
    if (!own) return std::unexpected(own.error());
    auto own_contacts = inbound_introduction::contacts_directory();
    if (!own_contacts) return std::unexpected(own_contacts.error());
    if (auto made = files::create_directories(echo_folder); !made) return made;
    const Seat user{child_process::environment(), echo_folder};
    const Seat echo{child_process::environment({{"LOCALAPPDATA", fs::absolute(echo_folder).string()}}),
                    echo_folder};

    auto echo_lines = run(programs.echo_seat, {"prepare"}, echo);
    if (!echo_lines) return std::unexpected(echo_lines.error());
    auto echo_id = value(*echo_lines, seat_id_key, "prepare");
    if (!echo_id) return std::unexpected(echo_id.error());
    auto echo_contacts = value(*echo_lines, contacts_folder_key, "prepare");
    if (!echo_contacts) return std::unexpected(echo_contacts.error());
    const std::string& own_id = own->installation_id();
    if (*echo_id == own_id) return error::fail(std::string(same_seat));

    const std::string file = inbound_introduction::contact_id(own_id, *echo_id) + ".json";
    int introductions = 0;
    if (!files::exists(*own_contacts / file)) {
        if (auto made = introduce_one(programs.quodell, echo, user); !made) return made;
        ++introductions;
    }
    if (!files::exists(fs::path(*echo_contacts) / file)) {
        if (auto made = introduce_one(programs.quodell, user, echo); !made) return made;
        ++introductions;
    }
    if (auto named = contact_names::set_if_absent(*echo_id, contact_name); !named) return named;
    out << "ECHO_SEAT_ID=" << *echo_id << "\nSEAT_ID=" << own_id << "\nINTRODUCTIONS=" << introductions
        << '\n'
        << std::flush;
    return {};
}

}  // namespace echo_setup
