/*
 * Loads the service's signing key from a file holding one Base64 line, creating that file from
 * random bytes when it is missing. Even a newly made seed is wiped and read back from disk, so
 * starts that race to create the file end up with the same key. A file that exists but cannot be
 * used is reported, not replaced.
 */
#include "service/introduction_key.h"

#include <sodium.h>

#include "platform/files.h"
#include "platform/random.h"

namespace service_introduction_key {

error::Result<crypto::SigningKey> load_or_create(const std::filesystem::path& path) {
    if (!files::exists(path)) {
        std::string seed(crypto::seed_bytes, '\0');
        if (!random_source::fill({reinterpret_cast<unsigned char*>(seed.data()), seed.size()}))
            return error::fail("introduction key generation failed");
        std::string line = crypto::base64_encode(seed) + "\n";
        sodium_memzero(seed.data(), seed.size());
        // Written whole beside it and linked into place, so a crash never leaves a
        // half-written key under the real name.
        auto written = files::publish_once(path, line);
        sodium_memzero(line.data(), line.size());
        // Another start created it first: use that one.
        if (!written && written.error().kind() != error::Kind::already_exists)
            return error::fail("introduction key file " + path.string() + ": " + written.error().text());
    }
    // The limit leaves ample room: a 32-byte seed takes 44 Base64 characters and a newline.
    auto text = files::read(path, 256);
    if (!text) return error::fail("introduction key file " + path.string() + ": " + text.error().text());
    // This is a second copy of the secret, so both strings have to be wiped.
    std::string line = *text;
    sodium_memzero(text->data(), text->size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto seed = crypto::base64_decode(line);
    sodium_memzero(line.data(), line.size());
    if (!seed || seed->size() != crypto::seed_bytes) {
        // Bytes of the wrong length may still be part of a key, so they are wiped before the error
        // returns.
        if (seed) sodium_memzero(seed->data(), seed->size());
        return error::fail("introduction key file " + path.string() + " does not hold a 32-byte Base64 seed");
    }
    auto key = crypto::SigningKey::from_seed(*seed);
    sodium_memzero(seed->data(), seed->size());
    return key;
}

}  // namespace service_introduction_key
