// UTF-8 text as people type it: well-formedness, Unicode White_Space trimming, and the rule
// every contact name and label follows (the service checks the same rule as the seats).
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode_text {

inline constexpr std::size_t name_characters_max = 80;

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Well-formed UTF-8 of `max_characters` Unicode scalar values at most, counted on the text
// as given, with no control character (U+0000 to U+001F, U+007F to U+009F) and something
// other than white space in it.
bool valid_name(std::string_view text, std::size_t max_characters = name_characters_max);

}  // namespace unicode_text
