#include "peer/ui/ChatWindow.h"

#include "platform/WindowMessages.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace hvn {

namespace {

constexpr char kBel = 7;
constexpr char kBackspace = 8;
constexpr char kLineFeed = 10;
constexpr char kReturn = 13;
constexpr int kMargin = 10;

QPlainTextEdit* MakeBox(QWidget* parent, int id, bool readOnly) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(QStringLiteral("ctl%1").arg(id));
    box->setProperty("ctrlId", id);
    box->setReadOnly(readOnly);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    return box;
}

void ToEnd(QPlainTextEdit* box) {
    box->moveCursor(QTextCursor::End);
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

}  // namespace

ChatWindow::ChatWindow(QWidget* owner, MessagePort* port) : QDialog(owner, Qt::Tool), port_(port) {
    setObjectName(QStringLiteral("dlg%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Type Here To The Other Party"));
    setModal(false);
    own_ = MakeBox(this, kOwnBox, false);
    line1_ = MakeBox(this, kLine1Box, true);
    line2_ = MakeBox(this, kLine2Box, true);
    line2_->hide();
    // Nothing the user could undo in a box that only shows the other party.
    line1_->setUndoRedoEnabled(false);
    line2_->setUndoRedoEnabled(false);
    refresh_ = new QTimer(this);
    refresh_->setSingleShot(true);
    connect(refresh_, &QTimer::timeout, this, [this] { ShowAllPending(); });
    help_ = new QLabel(
        QStringLiteral("This is the text chat window which allows you and your friend to type "
                       "messages to each other.  You must type your message in the larger upper "
                       "window.  Messages typed by your friend will appear in the window to the "
                       "left. "),
        this);
    help_->setObjectName(QStringLiteral("ctl%1").arg(kHelpText));
    help_->setWordWrap(true);
    help_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Small print, so the whole help fits its box at the window's 210 pixels.
    QFont small = help_->font();
    small.setPointSizeF(std::max(6.5, small.pointSizeF() * 0.78));
    help_->setFont(small);
    connect(own_, &QPlainTextEdit::textChanged, this, [this] { OnOwnChanged(); });
    own_->installEventFilter(this);
    own_->viewport()->installEventFilter(this);
    line1_->installEventFilter(this);
    resize(380, 210);
}

void ChatWindow::OnOwnChanged() {
    if (quiet_) return;
    const QString now = own_->toPlainText();
    const qsizetype n = now.size();
    const qsizetype p = previous_.size();
    previous_ = now;
    const qsizetype d = n - p;
    QByteArray text;
    if (n < p) {
        text = QByteArray(1, kBackspace);  // one backspace, however much went
    } else if ((d == 1 || d == 2) && now.endsWith(QLatin1Char('\n'))) {
        text = QByteArrayLiteral("\r\n");  // Enter
    } else {
        text = now.right(d).toUtf8();
    }
    // The block is zero-filled and at least four bytes; the length argument at least 3.
    const int length = static_cast<int>(std::max<qsizetype>(text.size(), 3));
    QByteArray block(length + 1, '\0');
    std::copy(text.begin(), text.end(), block.begin());
    if (port_) port_->Post(kWmChat, static_cast<std::uintptr_t>(length), 0, block);
    TrimIfFull(own_);
}

QByteArray ChatWindow::CleanPeerText(QByteArray t) {
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] == kBel) t.remove(i, 1);
        if (i >= t.size()) break;
        const auto c = static_cast<unsigned char>(t[i]);
        const bool keep = c == kBackspace || c == kReturn || (c >= 32 && c <= 127) ||
                          (c == kLineFeed && i > 0 && t[i - 1] == kReturn);
        if (!keep) {
            t.truncate(i);
            break;
        }
    }
    return t;
}

QPlainTextEdit* ChatWindow::lineBox(int line) const {
    if (!pending_[0].ops.isEmpty() || !pending_[1].ops.isEmpty())
        const_cast<ChatWindow*>(this)->ShowAllPending();
    return line == 2 ? line2_ : line1_;
}

void ChatWindow::ShowPeerText(int line, QByteArray text) {
    if (log) log("CHAT:SENDCHAR", QString::fromLatin1(text.toHex()));
    if (!text.isEmpty() && text[0] == kClearMark) {
        SetQuietly(own_, QString());
        pending_[0].ops.clear();
        SetQuietly(line1_, QString());
        return;
    }
    text = CleanPeerText(text);
    if (text.isEmpty()) return;
    Pending& pending = pending_[line == 2 ? 1 : 0];
    if (text[0] == kBackspace) {
        // One backspace keystroke: the box loses its last character.
        pending.ops.append(QLatin1Char(kBackspace));
    } else {
        // Shown as typed: CR LF is a new line, a lone CR and the backspaces inside are not shown.
        QString shown = QString::fromLatin1(text);
        shown.remove(QLatin1Char(kBackspace));
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        shown.remove(QLatin1Char(kReturn));
        pending.ops.append(shown);
    }
    if (refresh_->isActive()) return;
    if (!sinceShown_.isValid() || sinceShown_.elapsed() >= kRefreshMs) {
        ShowAllPending();
    } else {
        refresh_->start(static_cast<int>(kRefreshMs - sinceShown_.elapsed()));
    }
}

void ChatWindow::ShowAllPending() {
    refresh_->stop();
    ShowPending(1);
    ShowPending(2);
    sinceShown_.restart();
}

void ChatWindow::ShowPending(int line) {
    Pending& pending = pending_[line == 2 ? 1 : 0];
    if (pending.ops.isEmpty()) return;
    QPlainTextEdit* box = line == 2 ? line2_ : line1_;
    const QString ops = std::exchange(pending.ops, QString());
    // Replays the messages one by one on the box's size: the backspaces that reach into the
    // box, the text to add, and the oldest part that goes each time the box is full (the oldest
    // 2000 characters, as often as needed).
    qsizetype size = box->document()->characterCount() - 1;
    qsizetype removeAtEnd = 0;
    qsizetype removeAtFront = 0;
    QString add;
    for (qsizetype i = 0; i < ops.size();) {
        if (ops[i] == QLatin1Char(kBackspace)) {
            ++i;
            if (size == 0) continue;
            --size;
            if (!add.isEmpty()) {
                add.chop(1);
            } else {
                ++removeAtEnd;
            }
            continue;
        }
        qsizetype end = ops.indexOf(QLatin1Char(kBackspace), i);
        if (end < 0) end = ops.size();
        add.append(QStringView(ops).mid(i, end - i));
        size += end - i;
        i = end;
        if (size > kBoxLimit) {
            const qsizetype cut = ((size - kBoxLimit + kBoxTrim - 1) / kBoxTrim) * kBoxTrim;
            removeAtFront += cut;
            size -= cut;
        }
    }
    // One change of the document, so that the box lays its text out once.
    QTextCursor c(box->document());
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    if (removeAtEnd > 0) {
        c.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor,
                       static_cast<int>(removeAtEnd));
        c.removeSelectedText();
    }
    if (!add.isEmpty()) c.insertText(add);
    if (removeAtFront > 0) {
        c.movePosition(QTextCursor::Start);
        c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor,
                       static_cast<int>(removeAtFront));
        c.removeSelectedText();
    }
    c.endEditBlock();
    ToEnd(box);
}

void ChatWindow::TrimIfFull(QPlainTextEdit* box) {
    const QString text = box->toPlainText();
    if (text.size() <= kBoxLimit) return;
    // The box keeps the latest part, dropping the oldest 2000 characters as often as needed;
    // removing them is no change the peers hear of.
    const qsizetype cut = ((text.size() - kBoxLimit + kBoxTrim - 1) / kBoxTrim) * kBoxTrim;
    SetQuietly(box, text.mid(cut));
    ToEnd(box);
}

void ChatWindow::SetQuietly(QPlainTextEdit* box, const QString& text) {
    quiet_ = true;
    box->setPlainText(text);
    if (box == own_) previous_ = text;
    quiet_ = false;
    ToEnd(box);
}

void ChatWindow::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    const int w = width();
    const int h = height();
    const int mid = (h - 30) / 2 + 10;
    own_->setGeometry(kMargin, kMargin, w - 2 * kMargin, mid - kMargin);
    const int lowerTop = (h - 30) / 2 + 20;
    const int lowerHeight = h - kMargin - lowerTop;
    const int split = (w - 30) / 2 + 10;
    line1_->setGeometry(kMargin, lowerTop, split - kMargin, lowerHeight);
    const int right = (w - 30) / 2 + 20;
    line2_->setGeometry(right, lowerTop, w - kMargin - right, lowerHeight);
    help_->setGeometry(right, lowerTop, w - kMargin - right, lowerHeight);
}

bool ChatWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == own_->viewport() && e->type() == QEvent::MouseButtonRelease) {
        // Typing always goes on at the end of the box.
        ToEnd(own_);
        return false;
    }
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(e);
        const bool press = e->type() == QEvent::KeyPress;
        const bool modifier = k->key() == Qt::Key_Shift || k->key() == Qt::Key_Control;
        if (k->key() == Qt::Key_Control) ctrlDown_ = press;
        // Shift and Ctrl, and any key released while Ctrl is down, also reach the main window
        // so that its key commands work here.
        if (parentWidget() &&
            (modifier || (!press && (ctrlDown_ || (k->modifiers() & Qt::ControlModifier))))) {
            QKeyEvent copy(e->type(), k->key(), k->modifiers(), k->text(), k->isAutoRepeat());
            QApplication::sendEvent(parentWidget(), &copy);
        }
    }
    return QDialog::eventFilter(watched, e);
}

}  // namespace hvn
