#pragma once
// Message boxes and modal dialogs behind one interface: Qt dialogs in the program, a scripted
// prompter in tests that records every text and caption and returns queued answers.
#include <QString>

#include <deque>
#include <functional>
#include <vector>

namespace hvn {

// Answers, as the original platform numbers them.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Message box styles: one button set plus one icon.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
// The second button (No of Yes/No) is the default one, taken by Enter.
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned kMbButtonMask = 0xF;
inline constexpr unsigned kMbIconMask = 0xF0;

// A dialog that runs modally: the real one executes itself, tests fill it in instead.
class IModalDialog {
  public:
    virtual ~IModalDialog() = default;
    virtual int DialogId() const = 0;
    // Runs the dialog for real and returns IDOK, IDCANCEL or the dialog's own result.
    virtual int Exec() = 0;
};

class IPrompter {
  public:
    virtual ~IPrompter() = default;
    virtual int MessageBox(const QString& text, const QString& caption, unsigned style) = 0;
    virtual int DoModal(IModalDialog& dialog) = 0;
};

// Records every box and dialog; answers from a queue. An unanswered box gets the default
// answer of its button set (IDOK for OK boxes, IDNO for Yes/No, IDCANCEL otherwise).
class ScriptedPrompter : public IPrompter {
  public:
    struct Shown {
        QString text;
        QString caption;
        unsigned style = 0;
        int dialogId = 0;  // 0 for message boxes
    };
    using DialogScript = std::function<int(IModalDialog&)>;

    int MessageBox(const QString& text, const QString& caption, unsigned style) override;
    int DoModal(IModalDialog& dialog) override;

    void QueueAnswer(int answer) { answers_.push_back(answer); }
    // The next modal dialog runs this script instead of itself (it may set the dialog's fields).
    void QueueDialog(DialogScript script) { dialogs_.push_back(std::move(script)); }
    // Called while a message box is "up", before it returns (for example to check a looping sound).
    void OnShow(std::function<void(const Shown&)> hook) { onShow_ = std::move(hook); }

    const std::vector<Shown>& History() const { return shown_; }
    std::vector<QString> Texts() const;
    void Clear() { shown_.clear(); }

  private:
    std::deque<int> answers_;
    std::deque<DialogScript> dialogs_;
    std::vector<Shown> shown_;
    std::function<void(const Shown&)> onShow_;
};

}  // namespace hvn
