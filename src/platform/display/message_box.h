// Message boxes and file dialogs of every window, behind one small interface: the real
// one opens Qt's modal dialogs, the fake records each request and answers it at once, so
// no test ever waits on a modal loop. No Qt header here.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace message_box {

enum class Icon { none, information, question, warning, error };
enum class Buttons { ok, yes_no };
enum class Answer { ok, yes, no };

// One box. Its caption and text are shown as plain text, never read as markup.
struct Box {
    std::string caption;
    std::string text;
    Icon icon = Icon::information;
    Buttons buttons = Buttons::ok;
    Answer default_answer = Answer::ok;  // for yes_no: the button Enter presses

    bool operator==(const Box&) const = default;
};

enum class FileMode { open, save };

// One file dialog; `filter` is Qt's filter form, e.g. "Invitations (*.txt)".
struct FileRequest {
    FileMode mode = FileMode::open;
    std::string caption;
    std::filesystem::path start;  // a folder, or a suggested file name for save
    std::string filter;
    // Added to a typed name without one before the dialog checks it (and, when saving,
    // asks before replacing the file it names), e.g. "txt".
    std::string default_suffix;

    bool operator==(const FileRequest&) const = default;
};

class Presenter {
  public:
    virtual ~Presenter() = default;
    // Returns when the box is closed; a box closed without a choice answers No (or OK).
    virtual Answer show(QWidget* owner, const Box& box) = 0;
    // The chosen path, or none when the user cancelled.
    virtual std::optional<std::filesystem::path> choose_file(QWidget* owner, const FileRequest& request) = 0;
};

// The presenter every window uses: the installed one, else the one on Qt's dialogs.
Presenter& active();

// The window's information box: caption "Ferrolin", one OK button.
void alert(QWidget* owner, const std::string& text);

// Records every request and answers from its queues: a box with one button is answered OK,
// a Yes/No box from `answers` (No when empty), a file dialog from `files` (cancelled when
// empty). Installed for its lifetime.
class Fake final : public Presenter {
  public:
    Fake();
    ~Fake() override;
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;

    Answer show(QWidget* owner, const Box& box) override;
    std::optional<std::filesystem::path> choose_file(QWidget* owner, const FileRequest& request) override;

    std::vector<Box> boxes;
    std::vector<FileRequest> file_requests;
    std::deque<Answer> answers;
    std::deque<std::optional<std::filesystem::path>> files;

  private:
    Presenter* previous_;
};

}  // namespace message_box
