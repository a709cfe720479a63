#include "platform/protection.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "platform/random.h"

namespace protection {

namespace {

// The first byte of every blob names how it was made, so a keyring-backed key can be
// added later without breaking existing blobs.
constexpr unsigned char blob_version = 1;
constexpr std::size_t user_key_bytes = 32;
constexpr const char* machine_id_path = "/etc/machine-id";

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

enum class Missing { create, refuse };

// Loads the per-user key. Protecting creates it once (two processes creating it at once
// race on link(2): the loser adopts the winner's key); unprotecting never does, because a
// new key cannot open an old blob and its file would be in the way of restoring the real one.
error::Result<std::string> user_key(Missing missing) {
    auto path = key_path();
    if (!path) return std::unexpected(path.error());
    std::filesystem::path file = *path;
    if (!files::exists(file)) {
        if (missing == Missing::refuse)
            return error::fail(std::string(protection_key_missing) + file.string() + ".");
        if (auto made = files::create_directories(file.parent_path()); !made)
            return std::unexpected(made.error());
        std::string fresh(user_key_bytes, '\0');
        if (auto ok = random_source::fill({reinterpret_cast<unsigned char*>(fresh.data()), fresh.size()});
            !ok)
            return std::unexpected(ok.error());
        auto linked = files::publish_once(file, fresh);
        sodium_memzero(fresh.data(), fresh.size());
        if (!linked && linked.error().kind() != error::Kind::already_exists)
            return std::unexpected(linked.error());
    }
    auto key = files::read(file, 4096);
    if (!key) return std::unexpected(key.error());
    if (key->size() != user_key_bytes) return error::fail("Protection key invalid");
    return key;
}

// Part of every derived key: without it the key would silently be another one.
error::Result<std::string> machine_id() {
    auto id = files::read(machine_id_path, 4096);
    if (!id) return std::unexpected(id.error().prefixed(std::string(machine_id_unreadable)));
    return id;
}

error::Result<Key> derived_key(Missing missing) {
    auto user = user_key(missing);
    if (!user) return std::unexpected(user.error());
    auto machine = machine_id();
    if (!machine) {
        sodium_memzero(user->data(), user->size());
        return std::unexpected(machine.error());
    }
    std::string material = *user + *machine;
    Key key{};
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(material.data()),
                       material.size(), nullptr, 0);
    sodium_memzero(material.data(), material.size());
    sodium_memzero(user->data(), user->size());
    return key;
}

}  // namespace

error::Result<std::string> key_path() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        return error::fail("Protection key folder unavailable");
    return (base / "ferrolin" / "protection.key").string();
}

error::Result<std::string> protect(std::string_view plain) {
    auto key = derived_key(Missing::create);
    if (!key) return std::unexpected(key.error());
    std::string blob(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = blob_version;
    unsigned char* nonce = out + 1;
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    sodium_memzero(key->data(), key->size());
    return blob;
}

error::Result<std::string> unprotect(std::string_view blob) {
    constexpr std::size_t overhead = 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    if (blob.size() < overhead || in[0] != blob_version) return error::fail(error::Error::os(EBADMSG));
    auto key = derived_key(Missing::refuse);
    if (!key) return std::unexpected(key.error());
    std::string plain(blob.size() - overhead, '\0');
    const unsigned char* nonce = in + 1;
    int opened = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
        blob.size() - 1 - crypto_secretbox_NONCEBYTES, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    if (opened != 0) return error::fail(error::Error::os(EBADMSG));
    return plain;
}

}  // namespace protection
