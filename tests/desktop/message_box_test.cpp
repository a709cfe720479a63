#include "platform/display/message_box.h"

#include <gtest/gtest.h>

namespace {

using message_box::Answer;
using message_box::Box;
using message_box::Buttons;
using message_box::Icon;

TEST(MessageBox, FakeRecordsBoxesAndAnswersFromItsQueue) {
    message_box::Fake fake;
    fake.answers.push_back(Answer::yes);
    message_box::alert(nullptr, "Ring volume is zero. Increase it to hear the test.");
    const Box question{"Clear missed calls", "Clear?", Icon::question, Buttons::yes_no, Answer::no};
    EXPECT_EQ(message_box::active().show(nullptr, question), Answer::yes)
        << "the alert took no answer from the queue";
    EXPECT_EQ(message_box::active().show(nullptr, question), Answer::no) << "an empty queue answers No";
    ASSERT_EQ(fake.boxes.size(), 3U);
    EXPECT_EQ(fake.boxes[0], (Box{"Ferrolin", "Ring volume is zero. Increase it to hear the test.",
                                  Icon::information, Buttons::ok, Answer::ok}));
    EXPECT_EQ(fake.boxes[1], question);

    const message_box::FileRequest open{message_box::FileMode::open, "Open invitation", "/tmp",
                                        "Text (*.txt)"};
    fake.files.push_back(std::filesystem::path("/tmp/a.txt"));
    EXPECT_EQ(message_box::active().choose_file(nullptr, open), std::filesystem::path("/tmp/a.txt"));
    EXPECT_EQ(message_box::active().choose_file(nullptr, open), std::nullopt) << "an empty queue cancels";
    EXPECT_EQ(fake.file_requests.size(), 2U);
}

TEST(MessageBox, FakeIsInstalledOnlyForItsLifetime) {
    message_box::Presenter* outer_presenter = nullptr;
    {
        message_box::Fake outer;
        outer_presenter = &message_box::active();
        {
            message_box::Fake inner;
            EXPECT_EQ(&message_box::active(), &inner);
        }
        EXPECT_EQ(&message_box::active(), outer_presenter);
        EXPECT_EQ(outer_presenter, &outer);
    }
    EXPECT_NE(&message_box::active(), outer_presenter);
}

}  // namespace
