// The introduction route: a seat proves itself with a credential signed by its bound
// device key and receives a signed introduction of itself, made with the service's
// introduction key. Credentials are refused on replay as signed requests are.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "service/store.h"

namespace service_introduction_issuer {

inline constexpr std::string_view issuer_id = "ferrolin-introduction-service";

struct Reply {
    int status = 200;
    std::string body;
};

// A credential whose signature, form and time have been checked.
struct Credential {
    std::string installation_id;
    std::string public_key_b64;
    std::string nonce;
    std::int64_t timestamp = 0;
};

class Issuer {
  public:
    Issuer(crypto::SigningKey key, std::int64_t lifetime_seconds)
        : key_(std::move(key)), lifetime_seconds_(lifetime_seconds) {}

    // One request from its raw body and device-key header to the reply; `now` is unix time.
    // check() and then grant().
    Reply serve(service_store::Store& store, std::string_view body, std::string_view device_key,
                std::int64_t now) const;
    // What needs no store: the credential, or the refusal to send.
    static std::expected<Credential, Reply> check(std::string_view body, std::string_view device_key,
                                                  std::int64_t now);
    // What needs the writer: the seat's bound key and the unused nonce, recorded, then the
    // introduction.
    Reply grant(service_store::Store& store, const Credential& credential, std::int64_t now) const;

    // The signed introduction of `seat` as the reply carries it.
    std::string issue(std::string_view seat, std::string_view introduction_id, std::string_view nonce,
                      std::int64_t now) const;

  private:
    crypto::SigningKey key_;
    std::int64_t lifetime_seconds_;
};

// The identifier the service gives a seat in its introductions.
std::string entitlement_id(std::string_view seat);

}  // namespace service_introduction_issuer
