/*
 * Obtains a signed introduction for this seat and stores it as two files. The request body is
 * signed with the device key and posted; the reply is parsed and verified, and only then does
 * anything reach the disk. The raw reply travels beside the parsed record, because the stored file
 * and the QR code must carry the text as received and not a new serialisation. Each step returns
 * its error at once, and the functions share no state apart from the settings and directories they
 * look up.
 */
#include "contacts/introduction_client.h"

#include <nlohmann/json.hpp>

#include "entry/beta_authority.h"
#include "entry/voice_identity.h"
#include "platform/files.h"
#include "platform/https_client.h"
#include "platform/local_app_data.h"
#include "platform/random.h"
#include "platform/settings.h"

namespace introduction_client {

namespace {

// The light margin on each side of the code, which QR readers need to find its edges.
constexpr int quiet_zone_modules = 4;

// Any status outside 200 to 299 becomes an error that holds the number and the trimmed body, for
// example "INTRODUCTION_HTTP_ERROR:403:" followed by the server's text.
error::Result<std::string> post(const std::string& body, const std::string& public_key) {
    auto client = https::Client::build(https::Options{false, request_timeout, std::nullopt});
    if (!client) return std::unexpected(client.error());
    https::Request request{settings::service_url() + std::string(route),
                           {"Content-Type: application/json",
                            std::string(voice_identity::device_key_header) + ": " + public_key},
                           body,
                           reply_cap_bytes};
    auto reply = client->post(request);
    if (!reply) return std::unexpected(reply.error());
    // Tested before the status, so an oversized error page is reported as too large and its
    // cut-off body is not quoted.
    if (reply->overflow != https::Overflow::none) return error::fail(std::string(reply_too_large));
    if (reply->status < 200 || reply->status > 299)
        return error::fail(std::string(http_error) + std::to_string(reply->status) + ":" +
                           std::string(beta_authority::trim_white_space(reply->body)));
    return std::move(reply->body);
}

}  // namespace

std::string credential(const crypto::SigningKey& key, std::string_view installation_id,
                       std::string_view nonce, std::uint64_t timestamp) {
    // nlohmann keeps the keys sorted: the signed form.
    nlohmann::json payload = {
        {"installation_id", installation_id}, {"nonce", nonce}, {"route", route}, {"timestamp", timestamp}};
    // Dumped once and used twice: these same bytes are signed and sent in payload_b64. Serialising
    // again for either use could break the match between signature and payload.
    std::string bytes = payload.dump();
    // Built from a string_view of explicit length, which keeps the zero byte at the end of the
    // domain; going through a C string would lose it.
    std::string message(credential_domain);
    message += bytes;
    nlohmann::ordered_json body = {{"payload_b64", crypto::base64_encode(bytes)},
                                   {"signature_b64", crypto::base64_encode(key.sign(message))}};
    return body.dump();
}

// The sign is tested before rounding to seconds, so even a fraction of a second before 1970 is
// refused and does not become 0.
error::Result<std::uint64_t> unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return error::fail(std::string(voice_identity::clock_before_epoch));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

error::Result<crypto::PublicKey> introduction_public_key() {
    return olvane_introduction::decode_public_key(settings::introduction_key());
}

error::Result<std::filesystem::path> outbound_directory() {
    auto data = local_app_data::data_directory();
    if (!data) return error::fail(std::string(beta_authority::localappdata_not_available));
    return *data / "Introductions" / "Outbound";
}

error::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    return files::write_new_whole(path, bytes);
}

// Draws each dark module as a closed 1 by 1 square, all within a single path element. Coordinates
// are in modules and shifted by the margin: a code of 21 modules has a side of 21 + 2 * 4 = 29,
// and its top left module becomes "M4,4h1v1h-1z". The viewBox scales this to the fixed 768 pixels,
// and crispEdges keeps seams from showing between neighbouring squares.
std::string svg(const qr_code::Symbol& code) {
    int size = code.size;
    std::string side = std::to_string(size + 2 * quiet_zone_modules);
    std::string path;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (code.dark(x, y)) {
                // Appended piece by piece: g++ 12 at -O2 and above reports a false -Wrestrict
                // overlap for `"M" + std::string&&` (its insert at the front).
                path += 'M';
                path += std::to_string(x + quiet_zone_modules);
                path += ',';
                path += std::to_string(y + quiet_zone_modules);
                path += "h1v1h-1z";
            }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
           side + " " + side +
           "\" width=\"768\" height=\"768\" shape-rendering=\"crispEdges\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
           "<path d=\"" +
           path +
           "\" fill=\"black\"/>\n"
           "</svg>\n";
}

// Expects `record` to be parsed from `reply_text` and verified already; neither is tested here.
// The JSON file is written first and stays in place if the QR step fails. Both files are created
// new, so an id that is already stored ends in an error and its files are not overwritten.
error::Result<PersistedIntroduction> persist_verified_introduction(
    std::string_view reply_text, const olvane_introduction::OlvaneAuthorizedIntroduction& record) {
    const std::string& id = record.introduction.introduction_id;
    // The id comes out of the reply and becomes a file name, so it is tested before it is joined
    // to the folder.
    if (!files::safe_name(id)) return error::fail(std::string(id_not_filename_safe));
    auto folder = outbound_directory();
    if (!folder) return std::unexpected(folder.error());
    if (auto made = files::create_directories(*folder); !made) return std::unexpected(made.error());
    PersistedIntroduction out{record, *folder / (id + ".json"), *folder / (id + ".svg")};
    if (auto written = write_new_file(out.json_path, reply_text); !written)
        return std::unexpected(written.error());
    // A QR symbol holds a few thousand characters at most, far fewer than reply_cap_bytes allows,
    // so a valid reply can still fail here.
    auto code = qr_code::encode(reply_text);
    if (!code) return error::fail(std::string(qr_payload_too_large));
    if (auto written = write_new_file(out.svg_path, svg(*code)); !written)
        return std::unexpected(written.error());
    return out;
}

error::Result<PersistedIntroduction> request_secure_introduction() {
    auto installation_id = beta_authority::load_installation_id();
    if (!installation_id) return std::unexpected(installation_id.error());
    auto identity = voice_identity::Identity::prepare();
    if (!identity) return std::unexpected(identity.error());
    auto sent_at = unix_now();
    if (!sent_at) return std::unexpected(sent_at.error());
    // A new UUID per call serves as the nonce, so two requests within the same second still sign
    // different payloads.
    auto body =
        credential(identity->signing_key(), identity->installation_id(), random_source::uuid_v4(), *sent_at);

    auto reply = post(body, identity->public_key());
    if (!reply) return std::unexpected(reply.error());
    auto record = olvane_introduction::parse(*reply);
    if (!record) return std::unexpected(record.error());
    auto key = introduction_public_key();
    if (!key) return std::unexpected(key.error());
    // The clock is read again because the request may have taken up to its 30 second timeout;
    // validity is judged at the moment of receipt.
    auto now = unix_now();
    if (!now) return std::unexpected(now.error());
    // Passing the seat's own id makes this stricter than the check for received introductions: a
    // genuine introduction of another seat is refused.
    if (auto verified =
            olvane_introduction::verify_olvane_authorized_introduction(*record, *installation_id, *now, *key);
        !verified)
        return error::fail(std::string(verify_failed) + olvane_introduction::name_text(verified.error()));
    return persist_verified_introduction(*reply, *record);
}

}  // namespace introduction_client
