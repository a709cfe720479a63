/*
 * Checks how the chosen audio devices and the sidetone level are stored as JSON and read back. A
 * selection is saved, compared byte for byte and loaded again, while parse_selection is tried on
 * texts directly. The sidetone tests also watch the global SIDETONE, which a successful load or
 * save updates and a failed one must leave alone. Since that level is shared between tests, they
 * set it before relying on it.
 */
#include "audio/voice_audio.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

// The quotes must be escaped in the file, while the umlaut is expected as plain UTF-8.
const voice_audio::Selection headset{{"alsa_input.usb-headset", "Headset \"Mic\""},
                                     {"alsa_output.usb-headset", "Headset Ohrhörer"}};

TEST(AudioSelection, SavedFileIsPrettyAndReadsBack) {
    fixtures::Profile profile;
    ASSERT_TRUE(voice_audio::save(headset));
    // The exact text pins the key order, the two-space indent and the absence of a final newline.
    EXPECT_EQ(fixtures::read_file(profile.voice() / "audio.json"),
              "{\n"
              "  \"input\": {\n"
              "    \"id\": \"alsa_input.usb-headset\",\n"
              "    \"name\": \"Headset \\\"Mic\\\"\"\n"
              "  },\n"
              "  \"output\": {\n"
              "    \"id\": \"alsa_output.usb-headset\",\n"
              "    \"name\": \"Headset Ohrhörer\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(voice_audio::saved(), headset);
}

TEST(AudioSelection, ReadingRules) {
    // Objects may also be given as arrays in field order, and unknown keys are ignored. A missing,
    // repeated or wrongly typed id or name is refused, as are a byte order mark and text after the
    // value; trailing space is fine. The last row appends its NUL as a char, since a plain literal
    // would end there.
    const std::pair<std::string, bool> cases[] = {
        {R"({"input":{"id":"a","name":"A","volume":3},"output":{"id":"b","name":"B"},"x":1})", true},
        {R"([["a","A"],["b","B"]])", true},
        {R"({"input":["a","A"],"output":{"id":"b","name":"B"}} )", true},
        {R"({"input":{"id":"a"},"output":{"id":"b","name":"B"}})", false},
        {R"({"input":{"id":"a","name":"A"},"input":{"id":"a","name":"A"},"output":{"id":"b","name":"B"}})",
         false},
        {R"({"input":{"id":"a","name":"A","id":"c"},"output":{"id":"b","name":"B"}})", false},
        {R"({"input":{"id":"a","name":"A"},"output":{"id":"b","name":"B"}} x)", false},
        {R"({"input":{"id":1,"name":"A"},"output":{"id":"b","name":"B"}})", false},
        {R"([["a","A"]])", false},
        {"\xEF\xBB\xBF"
         R"({"input":["a","A"],"output":["b","B"]})",
         false},
        {"", false},
        // Repeats inside keys the selection ignores are not its own keys given twice.
        {R"({"input":{"id":"a","name":"A","volume":{"l":1,"l":2}},"output":["b","B"],"x":0,"x":1})", true},
        {std::string(R"({"input":["a","A"],"output":["b","B"]})") + '\0' + "x", false},
    };
    for (const auto& [text, loads] : cases)
        EXPECT_EQ(voice_audio::parse_selection(text).has_value(), loads) << text;
}

TEST(AudioSelection, FollowsTheDataFolderWithoutLocalAppData) {
    fixtures::TempDir data;
    // With LOCALAPPDATA unset, the path is built under XDG_DATA_HOME instead.
    fixtures::ScopedEnv unset("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", data.path().string());
    EXPECT_EQ(voice_audio::selection_path().value(), data.path() / "Ferrolin" / "Voice" / "audio.json");
    ASSERT_TRUE(voice_audio::save(headset));
    EXPECT_EQ(voice_audio::saved(), headset);
    ASSERT_TRUE(voice_audio::save_sidetone(9));
    EXPECT_EQ(fixtures::read_file(data.path() / "Ferrolin" / "Voice" / "sidetone.json"), "9");
}

TEST(AudioSelection, WithoutLocalAppData) {
    // With all three variables gone no folder can be derived, and the error still names
    // LOCALAPPDATA.
    fixtures::ScopedEnv unset("LOCALAPPDATA", std::nullopt), xdg("XDG_DATA_HOME", std::nullopt),
        home("HOME", std::nullopt);
    EXPECT_EQ(voice_audio::save(headset).error().text(), "LOCALAPPDATA missing");
    EXPECT_EQ(voice_audio::load_sidetone().error().text(), "LOCALAPPDATA missing");
    EXPECT_EQ(voice_audio::save_sidetone(3).error().text(), "LOCALAPPDATA missing");
    // A selection that cannot be located reads as none at all, without an error text.
    EXPECT_FALSE(voice_audio::saved());
}

TEST(Sidetone, LoadRules) {
    fixtures::Profile profile;
    auto file = profile.voice() / "sidetone.json";
    // Starts away from 0 so that the reset by a missing file can be seen.
    voice_audio::SIDETONE = 7;
    ASSERT_EQ(voice_audio::load_sidetone().value(), 0) << "a missing file is off";
    EXPECT_EQ(voice_audio::SIDETONE, 0);

    // Numbers up to 255 parse and are then lowered to 30, whereas 300 below is an error.
    const std::pair<std::string, int> loads[] = {{"45", 30}, {" 12\n", 12}, {"255", 30}, {"0", 0}};
    for (const auto& [text, level] : loads) {
        fixtures::write_file(file, text);
        EXPECT_EQ(voice_audio::load_sidetone().value(), level) << text;
        EXPECT_EQ(voice_audio::SIDETONE, level);
    }
    // A level that no failed load would produce by itself, so a change would show.
    voice_audio::SIDETONE = 12;
    // The last literal is split because the hex escape would otherwise take in the digits 20.
    for (std::string text : {"300", "-1", "1.5", "20 x", "\"20\"", "", "null",
                             "\xEF\xBB\xBF"
                             "20"}) {
        fixtures::write_file(file, text);
        auto loaded = voice_audio::load_sidetone();
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().kind(), error::Kind::json) << text;
        EXPECT_EQ(voice_audio::SIDETONE, 12) << text;
    }
    // The length of 4 keeps the NUL and the 1 after it. Splitting the literal stops \0 and 1 from
    // merging into one octal escape.
    fixtures::write_file(file, std::string("20\0"
                                           "1",
                                           4));
    ASSERT_FALSE(voice_audio::load_sidetone()) << "a NUL and what follows it are text after the value";
    EXPECT_EQ(voice_audio::SIDETONE, 12);

    // The error is shown in a box at start-up: it names what it found, never all of it.
    const std::string long_text(60'000, 'x');
    std::string long_list = "[1";
    while (long_list.size() < 60'000) long_list += ",1";
    long_list += "]";
    struct Case {
        std::string file;
        std::string error;
    };
    // A list is named only by its type, while a string is quoted up to its first 200 characters.
    for (const Case& c : {Case{long_list, "invalid type: sequence, expected an integer from 0 to 255"},
                          Case{"\"" + long_text + "\"", "invalid type: string \"" + long_text.substr(0, 200) +
                                                            "\", expected an integer from 0 to 255"}}) {
        fixtures::write_file(file, c.file);
        auto loaded = voice_audio::load_sidetone();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), c.error);
    }
}

TEST(Sidetone, SaveClampsAndStoresAfterTheWrite) {
    fixtures::Profile profile;
    // The limit of 30 applies to both the file and the level in memory.
    ASSERT_TRUE(voice_audio::save_sidetone(50));
    EXPECT_EQ(fixtures::read_file(profile.voice() / "sidetone.json"), "30");
    EXPECT_EQ(voice_audio::SIDETONE, 30);
    ASSERT_TRUE(voice_audio::save_sidetone(0));
    EXPECT_EQ(fixtures::read_file(profile.voice() / "sidetone.json"), "0");
    EXPECT_EQ(voice_audio::SIDETONE, 0);

    // A folder where the file should be: the write fails and the level stays.
    std::filesystem::remove(profile.voice() / "sidetone.json");
    // The inner folder keeps the directory from being empty, so a rename cannot put a file in its
    // place.
    std::filesystem::create_directories(profile.voice() / "sidetone.json" / "x");
    EXPECT_FALSE(voice_audio::save_sidetone(20));
    EXPECT_EQ(voice_audio::SIDETONE, 0);
}

}  // namespace
