/*
 * Lets one seat create a short code and another accept it, which pairs the two in both directions.
 * handle picks the step by route; each step works on the caller's Session and returns an Outcome,
 * a reply with a flag that says whether to commit. Refusals leave the flag off, except for a wrong
 * code, whose count must last. The steps that take a code find its invitation through look_up,
 * which limits guessing. Codes come from make_code, are brought to one spelling by canonical_code
 * and go into the invitation only as a hash.
 */
#include "service/pairing.h"

#include <array>

#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/unicode_text.h"

namespace service_pairing {

namespace {

using service_calls::Reply;
using service_store::PairInvitation;
using service_store::Session;

// The 32 symbols leave out I, L, O and U; canonical_code reads the first three as 1, 1 and 0.
// Their number must divide 256, or make_code would favour some symbols.
constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t group_symbols = 4;
constexpr std::size_t typed_code_bytes_max = 64;
constexpr std::int64_t hour_seconds = 3600;
constexpr int code_attempts = 4;

constexpr std::string_view pending = "pending";
constexpr std::string_view accepted = "accepted";
constexpr std::string_view revoked = "revoked";

// A route added here also needs a branch in handle, and a place in changes_pairings if it alters
// pairings.
constexpr std::array<std::string_view, 5> routes = {"/v2/pair/create", "/v2/pair/preview", "/v2/pair/accept",
                                                    "/v2/pair/status", "/v2/pair/revoke"};

Outcome refuse(int status, std::string_view code) {
    return {Reply{status, {{"error", code}}}, false};
}

Outcome failed_store() {
    return refuse(500, "internal_error");
}

Outcome granted(nlohmann::json body) {
    return {Reply{200, std::move(body)}, true};
}

// A missing field and one that is not a string both give an empty string, so callers need only
// test the text.
std::string text_field(const nlohmann::json& body, const char* key) {
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Needs the canonical form: "ab-cd" and "ABCD" are the same symbols but would hash differently.
std::string code_hash(const std::string& canonical) {
    return crypto::hex(crypto::sha256(canonical));
}

// A miss counts against the seat; the refusal is committed so that the count holds.
Outcome miss(Session& session, const std::string& seat, std::int64_t now, int status, std::string_view code) {
    if (!session.record_pair_failure(seat, now, now - failure_window_seconds)) return failed_store();
    auto out = refuse(status, code);
    out.commit = true;
    return out;
}

// The invitation that the body's "code" names. A seat with too many recent misses is refused
// before any lookup, so a code cannot be found by trying.
std::expected<PairInvitation, Outcome> look_up(Session& session, const std::string& seat,
                                               const nlohmann::json& body, std::int64_t now) {
    // This refusal is not recorded as a miss itself, so calling again does not prolong the block.
    if (session.pair_failures_since(seat, now - failure_window_seconds) >= failures_max)
        return std::unexpected(refuse(429, "pair_rate_limit"));
    auto canonical = canonical_code(text_field(body, "code"));
    std::optional<PairInvitation> found;
    if (canonical) found = session.find_invitation(code_hash(*canonical));
    // A malformed code and an unknown one get the same reply, and both count as a miss.
    if (!found) return std::unexpected(miss(session, seat, now, 404, "pair_code_invalid"));
    return *found;
}

// The creator's own code, for status and revoke; another seat's code counts as a miss.
std::expected<PairInvitation, Outcome> own_code(Session& session, const std::string& seat,
                                                const nlohmann::json& body, std::int64_t now) {
    auto found = look_up(session, seat, body, now);
    // look_up counts nothing for a code it finds, so the miss is recorded here, once.
    if (found && found->creator != seat)
        return std::unexpected(miss(session, seat, now, 403, "pair_not_owner"));
    return found;
}

// Why a code cannot be accepted by `seat` now, if it cannot.
std::optional<Outcome> unusable(const PairInvitation& invitation, const std::string& seat, std::int64_t now) {
    // The order decides the answer: the creator gets pair_self even for a spent code, and a used
    // code stays pair_code_used after its time has passed.
    if (invitation.creator == seat) return refuse(400, "pair_self");
    if (invitation.state == accepted) return refuse(409, "pair_code_used");
    // The expiry second itself is too late: with expires at 1600, a pending code works at 1599 and
    // not at 1600.
    if (invitation.state != pending || now >= invitation.expires) return refuse(410, "pair_code_expired");
    return std::nullopt;
}

Outcome create(Session& session, const service_calls::Times& times, const std::string& seat,
               const nlohmann::json& body, std::int64_t now) {
    std::string name = text_field(body, "name");
    if (!unicode_text::valid_name(name)) return refuse(400, "pair_name");
    if (session.contact_count(seat) >= contacts_max) return refuse(409, "pair_contact_limit");
    if (session.invitations_created_since(seat, now - hour_seconds) >= codes_per_hour_max)
        return refuse(429, "pair_rate_limit");
    for (int attempt = 0; attempt < code_attempts; ++attempt) {
        std::string code = make_code();
        auto canonical = canonical_code(code);
        // make_code gives an empty string when the random source fails; that has too few symbols,
        // so the request ends here with a 500.
        if (!canonical) return failed_store();
        PairInvitation invitation{"inv-" + random_source::uuid_v4(),
                                  code_hash(*canonical),
                                  seat,
                                  name,
                                  std::string(pending),
                                  std::nullopt,
                                  now,
                                  now + times.pair_code_seconds};
        // A code whose hash is already stored is thrown away and a new one made, up to four tries
        // in all.
        if (session.find_invitation(invitation.code_hash)) continue;
        if (!session.insert_invitation(invitation)) return failed_store();
        return granted({{"code", code}, {"expires", invitation.expires}, {"invitation_id", invitation.id}});
    }
    return failed_store();
}

Outcome preview(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    auto invitation = look_up(session, seat, body, now);
    if (!invitation) return invitation.error();
    if (auto refused = unusable(*invitation, seat, now)) return *refused;
    return granted({{"expires", invitation->expires},
                    {"invitation_id", invitation->id},
                    {"name", invitation->creator_name},
                    {"peer", invitation->creator}});
}

Outcome accept(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    std::string name = text_field(body, "name");
    // Checked before the code is looked up, so a bad name does not cost the seat a miss.
    if (!unicode_text::valid_name(name)) return refuse(400, "pair_name");
    auto invitation = look_up(session, seat, body, now);
    if (!invitation) return invitation.error();
    if (auto refused = unusable(*invitation, seat, now)) return *refused;
    // The person the acceptor reviewed must still be the code's creator.
    std::string reviewed = text_field(body, "peer");
    if (!reviewed.empty() && reviewed != invitation->creator) return refuse(409, "pair_code_invalid");
    const std::string& creator = invitation->creator;
    // Seats that are already paired may accept another code at the limit, since it adds no new
    // contact.
    if (!session.paired(seat, creator) &&
        (session.contact_count(seat) >= contacts_max || session.contact_count(creator) >= contacts_max))
        return refuse(409, "pair_contact_limit");
    invitation->state = accepted;
    invitation->acceptor = seat;
    // Three writes that belong together: when one fails, the 500 goes back with commit off, so
    // that the earlier ones are not kept alone.
    if (!session.update_invitation(*invitation) || !session.pair(creator, seat, name, invitation->id, now) ||
        !session.pair(seat, creator, invitation->creator_name, invitation->id, now))
        return failed_store();
    return granted({{"contacts", session.contacts_of(seat)},
                    {"invitation_id", invitation->id},
                    {"name", invitation->creator_name},
                    {"peer", creator}});
}

Outcome status(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    auto invitation = own_code(session, seat, body, now);
    if (!invitation) return invitation.error();
    bool is_accepted = invitation->state == accepted;
    // Once accepted, a code is not shown as expired, however late it is; before that, a revoked
    // code counts as expired, and so does a pending one from its expiry second on.
    nlohmann::json reply = {
        {"accepted", is_accepted},
        {"expired", !is_accepted && (invitation->state != pending || now >= invitation->expires)},
        {"expires", invitation->expires},
        {"invitation_id", invitation->id}};
    if (is_accepted && invitation->acceptor) reply["peer"] = *invitation->acceptor;
    return granted(std::move(reply));
}

// A pending code stops working; an accepted one keeps its pairing, which only the seats'
// contact lists hold from then on. Revoking again is harmless.
Outcome revoke(Session& session, const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    auto invitation = own_code(session, seat, body, now);
    if (!invitation) return invitation.error();
    // A pending code past its expiry is marked revoked too; one already revoked is not written
    // again.
    if (invitation->state == pending) {
        invitation->state = revoked;
        if (!session.update_invitation(*invitation)) return failed_store();
    }
    bool is_accepted = invitation->state == accepted;
    nlohmann::json reply = {
        {"accepted", is_accepted}, {"contacts", session.contacts_of(seat)}, {"inactive", true}};
    if (is_accepted && invitation->acceptor) reply["peer"] = *invitation->acceptor;
    return granted(std::move(reply));
}

}  // namespace

bool known_route(std::string_view route) {
    for (auto r : routes)
        if (r == route) return true;
    return false;
}

// False for preview and status, although a wrong code sent to them still records a miss, so this
// does not tell whether a route writes to the store.
bool changes_pairings(std::string_view route) {
    return route == "/v2/pair/create" || route == "/v2/pair/accept" || route == "/v2/pair/revoke";
}

Outcome handle(Session& session, const service_calls::Times& times, std::string_view route,
               const std::string& seat, const nlohmann::json& body, std::int64_t now) {
    if (!body.is_object()) return refuse(400, "body");
    if (route == "/v2/pair/create") return create(session, times, seat, body, now);
    if (route == "/v2/pair/preview") return preview(session, seat, body, now);
    if (route == "/v2/pair/accept") return accept(session, seat, body, now);
    if (route == "/v2/pair/status") return status(session, seat, body, now);
    if (route == "/v2/pair/revoke") return revoke(session, seat, body, now);
    return refuse(404, "not_found");
}

std::string make_code() {
    std::array<unsigned char, code_symbols> random{};
    if (!random_source::fill(random)) return {};
    std::string code;
    for (std::size_t i = 0; i < random.size(); ++i) {
        // Dashes go before the symbols at 4, 8 and so on, counted from 0; canonical_code takes
        // them out again.
        if (i > 0 && i % group_symbols == 0) code += '-';
        // 256 is a multiple of 32, so every symbol is equally likely.
        code += alphabet[random[i] % alphabet.size()];
    }
    return code;
}

std::optional<std::string> canonical_code(std::string_view typed) {
    if (typed.size() > typed_code_bytes_max) return std::nullopt;
    std::string out;
    for (char c : typed) {
        if (c == '-' || c == ' ') continue;
        // Upper case comes first, so that a typed l or o reaches the replacements below: "o1-l7k"
        // becomes "0117K".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        if (alphabet.find(c) == std::string_view::npos) return std::nullopt;
        out += c;
    }
    // Counted without dashes and spaces, so any grouping is accepted but a missing or extra symbol
    // is not.
    if (out.size() != code_symbols) return std::nullopt;
    return out;
}

}  // namespace service_pairing
