/*
 * Gets test vectors by running a Python helper script and reading its JSON answer. Each public
 * function builds a job whose "op" names the work, and ask() passes it on the command line as a
 * one-element array and takes the single answer out of the array that comes back.
 * FERROLIN_SOURCE_DIR must be set, as the script is found through it; without it, or when the
 * script fails, an exception ends the calling test.
 */
#include "vectors.h"

#include <cstdlib>
#include <stdexcept>

#include "support/fixtures.h"

namespace vectors {

namespace {

nlohmann::json ask(const nlohmann::json& job) {
    const char* source = std::getenv("FERROLIN_SOURCE_DIR");
    if (!source) throw std::runtime_error("FERROLIN_SOURCE_DIR is not set");
    auto script = std::filesystem::path(source) / "tests" / "contacts" / "introduction_vectors.py";
    auto result = fixtures::run("/usr/bin/python3", {script.string(), nlohmann::json::array({job}).dump()});
    if (result.exit_status != 0) throw std::runtime_error("vector helper failed: " + result.err);
    return nlohmann::json::parse(result.out).at(0);
}

}  // namespace

std::string public_key_b64() {
    // Fetched on the first call and kept, so later calls start no further process.
    static const std::string key = ask({{"op", "key"}})["public_key_b64"];
    return key;
}

Signed sign(const Body& body, const std::string& issuer, const std::string& entitlement) {
    nlohmann::json job = {{"op", "sign"},
                          {"issuer", issuer},
                          {"entitlement", entitlement},
                          {"body",
                           {{"schema", body.schema},
                            {"introduction_id", body.introduction_id},
                            {"from_seat_id", body.from_seat_id},
                            {"purpose", body.purpose},
                            {"issued_at_unix", body.issued_at_unix},
                            {"expires_at_unix", body.expires_at_unix},
                            {"nonce", body.nonce}}}};
    auto answer = ask(job);
    // Filled by position: this order must match the members of Signed.
    return {answer["canonical"],    answer["reordered"],     answer["array"],
            answer["signed_bytes"], answer["signature_b64"], answer["high_s_signature_b64"]};
}

std::vector<Key> key_flips() {
    std::vector<Key> out;
    for (const auto& key : ask({{"op", "key_flips"}})) out.push_back({key["key_b64"], key["on_curve"]});
    return out;
}

std::string contact_id(const std::string& a, const std::string& b) {
    return ask({{"op", "contact_id"}, {"a", a}, {"b", b}});
}

}  // namespace vectors
