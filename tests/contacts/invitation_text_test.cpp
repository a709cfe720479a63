// Invitation text and invitation files: the exact text, every refusal in its order, and the
// encodings an editor may save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contacts/invitation_text.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Runs invitation text through encode, decode and read_file and compares either the payload or the
// first error. decode limits the text's size, trims marks and space at its ends, wants the exact
// prefix, then reads the Base64 and checks the payload's size. read_file has a size limit of its
// own, settles the encoding by the file's first bytes and returns trimmed text that still carries
// its prefix. decode_error folds both outcomes into one string, so that a table can hold them.
std::string decode_error(std::string_view text) {
    auto decoded = invitation_text::decode(text);
    return decoded ? "decoded" : decoded.error().text();
}

TEST(InvitationText, EncodesThePrefixAndPaddedBase64) {
    // Three bytes fill four Base64 characters exactly; one byte needs two and "==".
    EXPECT_EQ(invitation_text::encode("abc").value(), "FERROLIN-INVITATION-V1:YWJj");
    EXPECT_EQ(invitation_text::encode("a").value(), "FERROLIN-INVITATION-V1:YQ==");
    // 65536 is the largest payload; one byte more, or none, is refused.
    EXPECT_TRUE(invitation_text::encode(std::string(65536, 'x')).has_value());
    for (std::size_t size : {std::size_t{0}, std::size_t{65537}})
        EXPECT_EQ(invitation_text::encode(std::string(size, 'x')).error().text(), "INVITATION_SIZE_INVALID");
}

TEST(InvitationText, RejectsMalformedInputInOrder) {
    // "YR==" differs from "YQ==" only in bits that padding leaves over: Q ends in 0000 and R in
    // 0001, and leftover bits must be zero. The 90001 spaces are too large rather than empty, so
    // size is checked before trimming. The 87400 letters pass that limit with their prefix of 23,
    // but decode to 87400 / 4 * 3 = 65550 bytes, more than a payload may have.
    const std::pair<std::string, std::string_view> cases[] = {
        {"", "INVITATION_EMPTY"},
        {"   \t\r\n", "INVITATION_EMPTY"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF \xE2\x80\xA8", "INVITATION_EMPTY"},
        // Only marks at the start go: one after a space is text.
        {" \xEF\xBB\xBF \xEF\xBB\xBF", "NOT_AN_FERROLIN_INVITATION"},
        {"ferrolin-invitation-v1:YWJj", "NOT_AN_FERROLIN_INVITATION"},
        {"FERROLIN-INVITATION-V1 :YWJj", "NOT_AN_FERROLIN_INVITATION"},
        {"FERROLIN-INVITATION-V1:", "INVITATION_SIZE_INVALID"},
        {"FERROLIN-INVITATION-V1:YQ", "INVITATION_ENCODING_INVALID"},
        {"FERROLIN-INVITATION-V1:YR==", "INVITATION_ENCODING_INVALID"},
        {"FERROLIN-INVITATION-V1:YW\vJj", "INVITATION_ENCODING_INVALID"},
        {"FERROLIN-INVITATION-V1:YW\xC2\xA0Jj", "INVITATION_ENCODING_INVALID"},
        {"FERROLIN-INVITATION-V1:YW-j", "INVITATION_ENCODING_INVALID"},
        {std::string(90001, ' '), "INVITATION_TOO_LARGE"},
        {"FERROLIN-INVITATION-V1:" + std::string(87400, 'A'), "INVITATION_SIZE_INVALID"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(decode_error(text), code) << text.substr(0, 40);
}

TEST(InvitationText, DecodesWrappedTextWithMarksAndSpaceAround) {
    std::string payload = R"({"introduction":"x"})";
    std::string text = invitation_text::encode(payload).value();
    // The prefix takes 23 characters, so both breaks, at 30 and at 35, fall inside the Base64,
    // where line ends, spaces and tabs are skipped. The text ends with an em space, which is
    // trimmed as well.
    std::string wrapped = "\xEF\xBB\xBF  " + text.substr(0, 30) + "\r\n" + text.substr(30, 5) + " \t" +
                          text.substr(35) + "\r\n\xE2\x80\x83";
    EXPECT_EQ(invitation_text::decode(wrapped).value(), payload);
    // The spaces bring the text to 89990 bytes, still within the limit that counts them.
    EXPECT_EQ(invitation_text::decode(std::string(89990 - text.size(), ' ') + text).value(), payload);
}

// Gives each test a folder and a valid text of its own. write uses the same file name again, so a
// test can try several contents in turn, each replacing the last.
class InvitationFile : public testing::Test {
  protected:
    fs::path write(const std::string& bytes) {
        fs::path path = dir.path() / "invitation.ferrolin";
        fixtures::write_file(path, bytes);
        return path;
    }
    std::string read_error(const fs::path& path) {
        auto read = invitation_text::read_file(path);
        return read ? "read" : read.error().text();
    }
    // Gives each byte a zero partner, which is correct UTF-16 for ASCII only. "a" becomes 61 00 in
    // little order and 00 61 in big order, after the matching mark.
    static std::string utf16(std::string_view ascii, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    }
    fixtures::TempDir dir;
    std::string text = invitation_text::encode("payload bytes").value();
};

TEST_F(InvitationFile, ReadsUtf8AndBothUtf16OrdersAlike) {
    for (const std::string& bytes :
         {text, "\xEF\xBB\xBF" + text + "\n", utf16(text + "\r\n", true), utf16(" " + text, false)}) {
        auto read = invitation_text::read_file(write(bytes));
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, text);
    }
}

TEST_F(InvitationFile, RefusesBrokenEncodingsAndSizes) {
    std::string le = utf16(text, true);
    // Without its last byte the file ends in half a unit.
    EXPECT_EQ(read_error(write(le.substr(0, le.size() - 1))), "INVITATION_FILE_ENCODING");
    // The length is given because the literal holds zero bytes. The units are D800 and "A", so the
    // high surrogate has no partner.
    EXPECT_EQ(read_error(write(std::string("\xFF\xFE\x00\xD8\x41\x00", 6))), "INVITATION_FILE_ENCODING");
    // C3 opens a two-byte character that the file never finishes.
    EXPECT_EQ(read_error(write(text + "\xC3")), "INVITATION_FILE_ENCODING");
    // UTF-16 without its mark is read as UTF-8, where zero bytes are valid.
    EXPECT_EQ(read_error(write(utf16(text, true).substr(2))), "NOT_AN_FERROLIN_INVITATION");
    // 180003 bytes exceed the file's limit. The next file has 180002, which the file limit allows,
    // but as UTF-8 that is far more than the 90000 bytes of text allowed.
    EXPECT_EQ(read_error(write(std::string(180003, ' '))), "INVITATION_TOO_LARGE");
    EXPECT_EQ(read_error(write(text + std::string(180002 - text.size(), ' '))), "INVITATION_TOO_LARGE");
}

TEST_F(InvitationFile, AFileOfJustUnderTheLimitIsReadWhole) {
    // 180002 bytes of UTF-16: 90000 units, which decode to the text's 90000 UTF-8 bytes.
    std::string padded = text + std::string(90000 - text.size(), ' ');
    auto read = invitation_text::read_file(write(utf16(padded, true)));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, text);
}

TEST_F(InvitationFile, RefusesFoldersLinksAndMissingFiles) {
    fs::path target = write(text);
    // The link leads to a valid invitation, so it is refused for being a link and not for its
    // content.
    fs::create_symlink(target, dir.path() / "link.ferrolin");
    EXPECT_EQ(read_error(dir.path() / "link.ferrolin"), "INVITATION_NOT_A_FILE");
    EXPECT_EQ(read_error(dir.path()), "INVITATION_NOT_A_FILE");
    auto missing = invitation_text::read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), error::Kind::not_found);
}

}  // namespace
