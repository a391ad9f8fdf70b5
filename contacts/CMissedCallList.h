#pragma once
// The missed-call list of the main window (combo box 1085): a header that counts the calls, one
// entry per call that rang unanswered or arrived while the line was busy, and a last line that
// clears the list. Choosing an entry offers to call the person back; the call-back is posted to
// the owner window, never called, so the selection change ends before the call starts.
//
// The list lives in memory only and starts empty. It keeps at most kMaxEntries entries (the
// oldest goes first): every caller ID a stranger sends to a busy telephone lands here.
#include <QComboBox>
#include <QDateTime>
#include <QString>

#include <functional>

namespace hvn {

class MessagePort;
class IPrompter;

class CMissedCallList : public QComboBox {
    Q_OBJECT
  public:
    static constexpr int kMaxEntries = 100;

    explicit CMissedCallList(QWidget* parent = nullptr);

    // Owner window, the message it is posted on a call-back (0x601) and who asks the question.
    // Puts the header "*** No New Callers ***" in and selects it.
    void Attach(const MessagePort* owner, unsigned message, IPrompter* prompter);
    // Records one missed call at the current local time.
    void AddMissedCall(const QString& name, const QString& email);
    // The user chose item `index` (the control's own selection-change handling).
    void OnSelChange(int index);

    // Number of entries (header and clear line not counted).
    int EntryCount() const;
    // Time source of the entries (tests).
    void SetClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

    // An entry's text and its parts: "%s     %s                     \t%s" with the time
    // ("%m/%d-%H:%M"), the name and the e-mail.
    static QString FormatEntry(const QDateTime& when, const QString& name, const QString& email);
    static bool ParseEntry(const QString& entry, QString* name, QString* email);

  private:
    void Reset();

    const MessagePort* owner_ = nullptr;
    unsigned message_ = 0;
    IPrompter* prompter_ = nullptr;
    std::function<QDateTime()> clock_;
};

}  // namespace hvn
