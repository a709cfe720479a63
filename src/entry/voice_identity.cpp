/*
 * Sets up the identity of an installation on disk and signs service requests with it.
 * Identity::prepare finds the paths, settles the installation id, then the device key, then the
 * binding that ties the two together, and last builds the HTTPS client. That order matters, since
 * each step reads the files left by the earlier ones to tell a fresh profile from a damaged one.
 * Afterwards send wraps a body in a signed envelope, posts it and hands the reply to read_reply,
 * which sorts it into JSON or an error.
 */
#include "entry/voice_identity.h"

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "entry/beta_authority.h"
#include "entry/setup_client.h"
#include "platform/files.h"
#include "platform/protection.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "platform/strict_json.h"

namespace voice_identity {

namespace {

namespace fs = std::filesystem;

// The installation id lies in the authority directory; the other files lie in the "Voice"
// directory beside it, which prepare creates before a key is written.
struct Paths {
    fs::path installation_id;
    fs::path voice;
    fs::path device_key;
    fs::path binding;
};

error::Result<Paths> locate() {
    auto base = beta_authority::authority_directory();
    if (!base) return std::unexpected(base.error());
    fs::path data = base->parent_path();
    // With a base of /a/b the voice directory becomes /a/Voice. A base of /a has the root itself
    // as its parent and is refused, so no files are placed directly under the root.
    if (data.empty() || data == base->root_path())
        return error::fail(std::string(setup_client::state_directory_missing));
    fs::path voice = data / "Voice";
    return Paths{*base / "installation-id.txt", voice, voice / "device-key.dpapi",
                 voice / "device-binding.json"};
}

// A fresh profile gets its installation id; a profile that lost it while keeping a key
// or binding must be restored, never silently re-created.
error::Status publish_installation_id_if_fresh(const Paths& paths) {
    if (files::exists(paths.installation_id)) return {};
    if (files::exists(paths.device_key) || files::exists(paths.binding))
        return error::fail(std::string(installation_missing));
    return setup_client::publish_new(paths.installation_id, "install-" + random_source::uuid_v4() + "\n");
}

// Writes a new random seed to disk in protected form. The key is not returned: prepare reads it
// back through load_device_key, so a process that lost the race to publish ends up with the
// winner's key.
error::Status create_device_key(const Paths& paths) {
    std::string seed(crypto::seed_bytes, '\0');
    if (!random_source::fill({reinterpret_cast<unsigned char*>(seed.data()), seed.size()}))
        return error::fail(std::string(key_generation_failed));
    auto blob = crypt(seed, true);
    // Wiped before the result is looked at, so a failed crypt does not leave the plain seed in
    // this buffer either.
    sodium_memzero(seed.data(), seed.size());
    if (!blob) return std::unexpected(blob.error());

    auto linked = files::publish_once(paths.device_key, *blob);
    // Another process published its key first: adopt that one.
    if (!linked && linked.error().kind() != error::Kind::already_exists) return linked;
    return {};
}

error::Result<crypto::SigningKey> load_device_key(const Paths& paths) {
    auto blob = files::read(paths.device_key, beta_authority::identity_file_cap_bytes);
    if (!blob) return std::unexpected(blob.error());
    auto seed = crypt(*blob, false);
    if (!seed) return std::unexpected(seed.error());
    // The length is checked before the bytes are used as a seed. Both ways out from here wipe the
    // plain seed, and a new exit must do the same.
    if (seed->size() != crypto::seed_bytes) {
        sodium_memzero(seed->data(), seed->size());
        return error::fail(std::string(device_key_invalid));
    }
    auto key = crypto::SigningKey::from_seed(*seed);
    sodium_memzero(seed->data(), seed->size());
    return key;
}

// Writes the binding when there is none and otherwise demands that the stored one matches. A
// missing binding is therefore not an error, which lets a start that was cut off after the key was
// written finish on the next run.
error::Status check_binding(const Paths& paths, const std::string& installation_id,
                            const std::string& public_key) {
    // The ordered type writes the keys in the order given here.
    nlohmann::ordered_json expected = {{"installation_id", installation_id}, {"public_key_b64", public_key}};
    if (!files::exists(paths.binding)) return setup_client::publish_new(paths.binding, expected.dump());
    auto text = files::read(paths.binding, beta_authority::identity_file_cap_bytes);
    if (!text) return std::unexpected(text.error());
    auto found = strict_json::parse(*text);
    if (!found) return std::unexpected(found.error());
    // Converted to the plain json type, whose objects do not keep insertion order, so the order of
    // keys in the file is irrelevant. A differing value or an extra key is a mismatch.
    if (found->root != nlohmann::json(expected)) return error::fail(std::string(identity_mismatch));
    return {};
}

error::Result<std::uint64_t> unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned result.
    if (since.count() < 0) return error::fail(std::string(clock_before_epoch));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The size errors come first, so an oversized reply is reported as such and not as a JSON parse
// error.
error::Result<nlohmann::json> read_reply(const https::Reply& reply) {
    if (reply.overflow == https::Overflow::declared)
        return error::fail(std::string(reply_declared_too_large));
    if (reply.overflow == https::Overflow::streamed) return error::fail(std::string(reply_too_large));
    // The body is parsed before the status is looked at: a non-JSON error page is a
    // parse error, not a service error.
    auto document = strict_json::parse(reply.body);
    if (!document) return std::unexpected(document.error());
    nlohmann::json value = std::move(document->root);
    if (reply.status >= 200 && reply.status <= 299) return value;
    // Used when the reply names no code: a 403 with {"error":"denied"} gives "denied", while an
    // array, or an object whose "error" is not a string, gives "request_failed".
    std::string code = "request_failed";
    if (value.is_object()) {
        auto found = value.find("error");
        if (found != value.end() && found->is_string()) code = found->get<std::string>();
    }
    return error::fail(setup_client::ApiError(std::move(code)));
}

}  // namespace

error::Result<std::string> envelope(const crypto::SigningKey& key, std::string_view installation_id,
                                    std::string_view route, const nlohmann::json& body,
                                    std::uint64_t timestamp, std::string_view nonce) {
    // The signature covers exactly these bytes, so everything the service should be able to verify
    // has to go into the payload before seal is called.
    auto bytes = signed_envelope::payload(installation_id, route, body, timestamp, nonce);
    if (!bytes) return std::unexpected(bytes.error());
    return signed_envelope::seal(key, *bytes);
}

error::Result<nlohmann::json> Identity::send(std::string_view route, const nlohmann::json& body,
                                             std::stop_token stop) const {
    // Time and nonce are taken anew in each call, so sending the same body twice gives two
    // different envelopes.
    auto now = unix_seconds();
    if (!now) return std::unexpected(now.error());
    auto signed_body = envelope(signing_key_, installation_id_, route, body, *now, random_source::uuid_v4());
    if (!signed_body) return std::unexpected(signed_body.error());
    https::Request request{
        settings::service_url() + std::string(route),
        {"Content-Type: application/json", std::string(device_key_header) + ": " + public_key()},
        std::move(*signed_body),
        reply_cap_bytes};
    auto reply = client_.post(request, std::move(stop));
    if (!reply) return std::unexpected(reply.error());
    return read_reply(*reply);
}

error::Result<std::string> crypt(std::string_view bytes, bool protect) {
    return protect ? protection::protect(bytes) : protection::unprotect(bytes);
}

std::string Identity::public_key() const {
    return crypto::base64_encode(signing_key_.public_key());
}

error::Result<Identity> Identity::prepare() {
    auto paths = locate();
    if (!paths) return std::unexpected(paths.error());
    // Has to run before a key is created: a key without an installation id is taken for a damaged
    // profile and refused.
    if (auto fresh = publish_installation_id_if_fresh(*paths); !fresh) return std::unexpected(fresh.error());
    auto installation_id = beta_authority::load_installation_id();
    if (!installation_id) return std::unexpected(installation_id.error());
    if (auto made = files::create_directories(paths->voice); !made) return std::unexpected(made.error());

    if (!files::exists(paths->device_key)) {
        // A binding shows that a key existed before, so the key was lost and a new one could not
        // match it. With neither file present, the profile is fresh or its first start was
        // interrupted, and a key is created.
        if (files::exists(paths->binding)) return error::fail(std::string(device_key_missing));
        if (auto created = create_device_key(*paths); !created) return std::unexpected(created.error());
    }
    // Read from disk even when it was created just above, so a first start and a later one take
    // the same path and a key that cannot be read back shows up now.
    auto key = load_device_key(*paths);
    if (!key) return std::unexpected(key.error());
    std::string public_key = crypto::base64_encode(key->public_key());
    if (auto bound = check_binding(*paths, *installation_id, public_key); !bound)
        return std::unexpected(bound.error());

    auto client = https::Client::build(https::Options{});
    if (!client) return std::unexpected(client.error());
    return Identity(std::move(*installation_id), std::move(*key), std::move(*client));
}

}  // namespace voice_identity
