// Invitation text on the clipboard and off it again with strict size and encoding checks,
// the two receiving paths of the console roles (paste, review a file), their error box,
// and the small number (20 to 32) each invitation error becomes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/operator_introduction.h"
#include "platform/error.h"

namespace invitation_clipboard {

inline constexpr std::string_view has_no_text = "CLIPBOARD_HAS_NO_TEXT";
inline constexpr std::string_view busy = "CLIPBOARD_BUSY";
inline constexpr std::string_view text_size_invalid = "CLIPBOARD_TEXT_SIZE_INVALID";
inline constexpr std::string_view text_unterminated = "CLIPBOARD_TEXT_UNTERMINATED";
inline constexpr std::string_view text_invalid = "CLIPBOARD_TEXT_INVALID";
inline constexpr std::string_view owner_failed = "CLIPBOARD_OWNER_FAILED";
inline constexpr std::string_view write_failed = "CLIPBOARD_WRITE_FAILED";
inline constexpr std::string_view drop_one_invitation = "DROP_ONE_INVITATION";

inline constexpr std::string_view error_caption = "Ferrolin invitation";
inline constexpr std::string_view copy_error_text =
    "Could not copy an invitation. Check your connection, then retry. If another app is using the "
    "clipboard, close it first.";
inline constexpr std::string_view use_error_text =
    "Could not use this invitation. Copy the complete invitation text and try again. It may be invalid "
    "or expired; ask the sender for a new one.";

// Clipboard blocks of this many bytes or more are refused.
inline constexpr std::size_t block_limit_bytes = 180003;

// 20 to 32, by the first matching text of the table, then the error's kind.
int error_code(const error::Error& error);

// The error box of the console roles: copying (true) or receiving (false).
void show_error(bool copy);

// Puts `text` on the clipboard; it stays there after this process ends.
error::Status write_text(std::string_view text);
// The clipboard's text, checked as a zero-terminated UTF-16 block.
error::Result<std::string> read_text();
// The checks of read_text over a block as the clipboard holds it (units including the
// terminating zero, and the block's size in bytes).
error::Result<std::string> text_of_block(std::u16string_view units, std::size_t block_bytes);

// Receives the clipboard's invitation, up to the accept question.
error::Status paste_invitation(const operator_introduction::Console& console);
// Receives the invitation of a file, up to the accept question.
error::Status review_file(const std::filesystem::path& path, const operator_introduction::Console& console);

}  // namespace invitation_clipboard
