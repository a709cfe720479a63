/*
 * Decides from a downloaded manifest whether a newer release can be offered. parse walks the JSON
 * through member and text_at, which turn an absent or wrongly typed value into a null pointer, so
 * a chain of lookups needs one check at its end. The published version goes through version, and
 * its text is used again to rebuild the one download address that is accepted. The running version
 * is read last, and the two number arrays are then compared. Nothing is kept between calls.
 */
#include "entry/update_release.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace update_release {

namespace {

using nlohmann::json;

constexpr std::size_t max_part_digits = 5;
constexpr std::size_t sha256_hex_chars = 64;
// nlohmann skips a leading UTF-8 byte-order mark; it is not JSON text.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::unexpected<error::Error> failure(std::string_view text) {
    return error::fail(std::string(text));
}

// A missing key and a value that is not an object both read as missing.
const json* member(const json* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

// Points into the JSON document, so the result is valid only while that document lives. A value of
// another type, such as the number 1, reads as missing.
const std::string* text_at(const json* value) {
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool lower_hex_sha256(std::string_view text) {
    return text.size() == sha256_hex_chars && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Five digits give at most 99999, which fits the 32-bit result, so once the digit checks have
// passed from_chars cannot overflow and its result needs no test.
std::optional<std::uint32_t> version_part(std::string_view part) {
    if (part.empty() || part.size() > max_part_digits) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    return value;
}

}  // namespace

error::Result<Version> version(std::string_view text) {
    Version numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;; ++count) {
        const auto dot = text.find('.', start);
        const auto part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before the store, so a fifth part is refused instead of written past the four
        // numbers. A trailing dot, as in "1.2.3.", yields an empty part, which version_part
        // refuses.
        if (count == numbers.size()) return failure(invalid_release_version);
        auto number = version_part(part);
        if (!number) return failure(invalid_release_version);
        numbers[count] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The loop breaks before ++count, so count is the index of the last part: "1.2" ends with 1,
    // makes two parts and fails.
    if (count + 1 < 3) return failure(invalid_release_version);
    return numbers;
}

std::string download_url(std::string_view host, std::string_view version) {
    return "https://" + std::string(host) + std::string(installer_prefix) + std::string(version) +
           std::string(installer_suffix);
}

CheckResult parse(std::string_view body, std::string_view running, std::string_view host) {
    if (body.size() > manifest_cap_bytes) return failure(release_information_too_large);
    // Declared outside the try block because the pointers taken below refer into it.
    json manifest;
    try {
        if (body.starts_with(byte_order_mark)) return failure(invalid_release_information);
        manifest = json::parse(body.begin(), body.end());
    } catch (const json::exception&) {
        return failure(invalid_release_information);
    }
    const json* schema = member(&manifest, "schema");
    // The type test refuses 1.0, "1" and negative numbers before get could convert them.
    if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1)
        return failure(unsupported_release_information);
    const std::string* channel = text_at(member(&manifest, "channel"));
    if (!channel || *channel != "beta") return failure(unsupported_release_information);

    const json* entry = member(member(&manifest, "releases"), platform_key);
    const std::string* published = text_at(member(entry, "version"));
    if (!published) return failure(missing_release_version);
    auto published_numbers = version(*published);
    if (!published_numbers) return std::unexpected(published_numbers.error());
    const std::string* url = text_at(member(entry, "url"));
    if (!url) return failure(missing_download_address);
    if (*url != download_url(host, *published)) return failure(unexpected_download_address);
    const std::string* checksum = text_at(member(entry, "sha256"));
    if (!checksum) return failure(missing_release_checksum);
    if (!lower_hex_sha256(*checksum)) return failure(invalid_release_checksum);

    auto running_numbers = version(running);
    if (!running_numbers) return std::unexpected(running_numbers.error());
    if (*published_numbers > *running_numbers) return Release{*published, *url};
    return std::nullopt;
}

CheckResult parse(std::string_view body, std::string_view running) {
    return parse(body, running, settings::download_host());
}

}  // namespace update_release
