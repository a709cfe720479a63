// The invitation error codes and the clipboard block checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "contacts/invitation_clipboard.h"
#include "contacts/invitation_files.h"
#include "contacts/invitation_text.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using error::Error;

// Pins down how invitation failures become numbers and how text passes the clipboard and the file
// system. The error codes are found by searching the error's text and kind row by row, with 32 for
// what no row matches, which is why lower-case "expired" gets 32. The clipboard tests work on a
// plain block of UTF-16 units or on text refused for its size, so they need no clipboard. The file
// tests save into a temporary folder, look at what is left there, and feed two of the refusals
// back through error_code.
TEST(InvitationErrorCode, MapsEveryRowOfTheTableInOrder) {
    const std::pair<Error, int> cases[] = {
        {Error::other("INVITATION_EMPTY"), 20},
        {Error::other("NOT_AN_FERROLIN_INVITATION"), 21},
        {Error::other("INVITATION_ENCODING_INVALID"), 22},
        {Error::other("INVITATION_FILE_ENCODING"), 22},
        {Error::other("QR_PAYLOAD_NOT_JSON"), 22},
        {Error::json("syntax error while parsing value - invalid literal; last read: 'x'"), 22},
        {Error::other("INVITATION_TOO_LARGE"), 23},
        {Error::other("INVITATION_SIZE_INVALID"), 23},
        {Error::other("CLIPBOARD_TEXT_SIZE_INVALID"), 23},
        {Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"), 24},
        {Error::other("INTRODUCTION_EXPIRED"), 24},
        {Error::other("SELF_CONTACT_NOT_PERMITTED"), 25},
        {Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"), 26},
        {Error::other("CLIPBOARD_HAS_NO_TEXT"), 27},
        {Error::other("CLIPBOARD_BUSY"), 28},
        {Error::other("DROP_ONE_INVITATION"), 29},
        {Error::os(EEXIST), 30},
        {Error::os(EACCES), 31},
        {Error::os(EPERM), 31},
        {Error::os(ENOENT), 32},
        {Error::other("CLIPBOARD_WRITE_FAILED"), 32},
        {Error::other("QR_PAYLOAD_TOO_LARGE"), 32},
        // The first row that matches wins, text before kind.
        {Error::other("INVITATION_EMPTY INVITATION_TOO_LARGE"), 20},
        {Error::json("INVITATION_TOO_LARGE"), 22},
        {Error::os(EEXIST).prefixed("SELF_CONTACT_NOT_PERMITTED "), 25},
        {Error::other("expired"), 32},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(invitation_clipboard::error_code(error), code) << error.text();
}

TEST(ClipboardBlock, ChecksSizeTerminatorAndSurrogates) {
    // Literals keep their zero units: the view's size is the literal's without its own end.
    auto check = []<std::size_t N>(const char16_t(&literal)[N], std::size_t bytes) {
        // N counts the literal's own end, so u"ab\0" has N = 4 and gives a view of 3 units, or 6
        // bytes.
        auto text = invitation_clipboard::text_of_block(std::u16string_view(literal, N - 1), bytes);
        return text ? "text:" + *text : text.error().text();
    };
    // The text stops at the first zero unit; what follows it in the block is ignored.
    EXPECT_EQ(check(u"ab\0", 6), "text:ab");
    EXPECT_EQ(check(u"a\0b\0", 8), "text:a");
    EXPECT_EQ(check(u"\0", 2), "text:");
    // The byte count is judged before the units are read: none, an odd count and one above the
    // limit are all refused. 180004 bytes are 90002 units, or 90001 of text and the zero, the
    // length that write_text refuses below.
    EXPECT_EQ(check(u"ab", 0), "CLIPBOARD_TEXT_SIZE_INVALID");
    EXPECT_EQ(check(u"ab", 5), "CLIPBOARD_TEXT_SIZE_INVALID");
    EXPECT_EQ(check(u"ab", 180003), "CLIPBOARD_TEXT_SIZE_INVALID");
    EXPECT_EQ(check(u"ab", 180004), "CLIPBOARD_TEXT_SIZE_INVALID");
    // Four bytes cover just the two letters, leaving no zero unit inside the block.
    EXPECT_EQ(check(u"ab", 4), "CLIPBOARD_TEXT_UNTERMINATED");
    // The spare last zero takes the place of a literal's end, which check leaves out. The view is
    // then a, D800 and zero: 6 bytes with half a surrogate pair.
    const char16_t lone[] = {u'a', char16_t(0xD800), u'\0', u'\0'};
    EXPECT_EQ(check(lone, 6), "CLIPBOARD_TEXT_INVALID");
    // A full pair is two units, so with the zero it is 6 bytes again, and it becomes four bytes of
    // UTF-8.
    EXPECT_EQ(check(u"\U0001F600\0", 6), "text:\xF0\x9F\x98\x80");
}

TEST(ClipboardWrite, RefusesTextAboveTheLimitBeforeTouchingTheClipboard) {
    EXPECT_EQ(invitation_clipboard::write_text(std::string(90001, 'x')).error().text(),
              "INVITATION_TOO_LARGE");
}

TEST(InvitationFiles, SavesTheTextExactlyAndReplacesAnOldFile) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "Ferrolin-invitation.ferrolin";
    fixtures::write_file(target, "old");
    // The line feed is not part of the encoded text, yet save has to keep it in the file.
    std::string text = invitation_text::encode("payload").value() + "\n";
    ASSERT_TRUE(invitation_files::save(target, text));
    EXPECT_EQ(fixtures::read_file(target), text);
    // One entry in the folder means that no helper file stays beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(InvitationFiles, WritesNothingForDamagedTextOrAMissingFolder) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "a.ferrolin";
    // "YQ" lacks its padding, so save checks the text before it creates a file.
    EXPECT_EQ(invitation_files::save(target, "FERROLIN-INVITATION-V1:YQ").error().text(),
              "INVITATION_ENCODING_INVALID");
    auto missing =
        invitation_files::save(dir.path() / "no" / "a.ferrolin", invitation_text::encode("p").value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(invitation_clipboard::error_code(missing.error()), 32);
    // A bare file name without a folder is refused, even with good text.
    EXPECT_EQ(invitation_files::save("a.ferrolin", invitation_text::encode("p").value()).error().text(),
              "FILE_PATH_INVALID");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(InvitationFiles, ADropGivesItsOneFile) {
    std::vector<fs::path> two = {"/tmp/a.ferrolin", "/tmp/b.ferrolin"};
    auto refused = invitation_files::dropped_file(two);
    EXPECT_EQ(refused.error().text(), "DROP_ONE_INVITATION");
    EXPECT_EQ(invitation_clipboard::error_code(refused.error()), 29);
    // The same list cut to its first entry is accepted, so the count alone decides.
    EXPECT_EQ(invitation_files::dropped_file(std::span(two).first(1)).value(), "/tmp/a.ferrolin");
    EXPECT_EQ(invitation_files::dropped_file({}).error().text(), "DROP_ONE_INVITATION");
}

}  // namespace
