#pragma once
// "Type Here To The Other Party" (dialog 154): the own typing box, streamed to the peers one
// change at a time, and a box per line for what the other party types.
//
// Every change of the own box becomes one chat message posted to the main window (0x502): the
// characters just added at the end, a carriage return + line feed for Enter, or a single
// backspace for any removal. The caret is kept at the end of the box so that what is added is
// always what was typed.
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QString>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QTimer;

namespace hvn {

class MessagePort;

class ChatWindow : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 154;
    static constexpr int kOwnBox = 1005;
    static constexpr int kLine1Box = 1006;
    static constexpr int kLine2Box = 1007;
    static constexpr int kHelpText = 1100;
    static constexpr int kHelpString = 32800;
    // What a box holds before its oldest part goes; the oldest 2000 characters go then.
    static constexpr int kBoxLimit = 30000;
    static constexpr int kBoxTrim = 2000;
    static constexpr char kClearMark = '\xFF';  // first byte of the text that clears the boxes

    // `port`: the main window, which gets message 0x502 (wparam the length argument, the block
    // as data) for every change, and copies of the Shift and Ctrl keys.
    ChatWindow(QWidget* owner, MessagePort* port);

    // A chat text received on a line (1 or 2), or the clear mark from a hang-up.
    void ShowPeerText(int line, QByteArray text);
    // The cleaning of a received text: BEL removed, only backspace, carriage return, 32..127
    // and a line feed right after a carriage return kept; anything else cuts the text.
    static QByteArray CleanPeerText(QByteArray text);

    QPlainTextEdit* ownBox() const { return own_; }
    // A line's box, with all the text received so far shown.
    QPlainTextEdit* lineBox(int line) const;
    // One debug-log line (tag, text); empty: no logging.
    std::function<void(const char* tag, const QString& text)> log;

  protected:
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void OnOwnChanged();
    void TrimIfFull(QPlainTextEdit* box);
    void SetQuietly(QPlainTextEdit* box, const QString& text);
    // What a line's box still has to show: the text to add, a backspace character standing for
    // one removal. A box takes it at most every kRefreshMs (at once after a quiet spell), as
    // laying one long line out again costs far more than the message itself.
    struct Pending {
        QString ops;
    };
    void ShowPending(int line);
    void ShowAllPending();
    static constexpr int kRefreshMs = 200;

    MessagePort* port_;
    QString previous_;
    bool quiet_ = false;
    bool ctrlDown_ = false;
    QPlainTextEdit* own_ = nullptr;
    QPlainTextEdit* line1_ = nullptr;
    QPlainTextEdit* line2_ = nullptr;
    QLabel* help_ = nullptr;
    Pending pending_[2];
    QElapsedTimer sinceShown_;
    QTimer* refresh_ = nullptr;
};

}  // namespace hvn
