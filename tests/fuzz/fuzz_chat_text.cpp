// Chat text from the other party: what the peer's chat messages carry, as the chat window shows
// it (ChatWindow::ShowPeerText, offscreen), on line 1 or line 2.
//
// Input: a sequence of records, each a control byte (bit 0: line 2; bits 1-6: the text is shown
// that many times + 1, so that a box fills to its limit), a length byte and that many bytes of
// text. A text starting with 0xFF is the clear mark of a hang-up.
//
// Checked: the cleaning keeps only what it promises (backspace, carriage return, 32..127, a line
// feed right after a carriage return), cuts the text at the first other byte, and cleaning again
// changes nothing; each box holds what was shown, as the text a user would see (a new line for
// CR LF, a backspace taking the last character away), never more than the box's limit; the own
// box never takes text of the peer.
#include "FuzzSupport.h"
#include "peer/ui/ChatWindow.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <cstdint>
#include <memory>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

struct Context {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ChatWindow> chat;
};
Context* g = nullptr;
int g_argc = 1;
char g_name[] = "fuzz_chat_text";
char* g_argv[] = {g_name, nullptr};

bool Kept(const QByteArray& t, qsizetype i) {
    const auto c = static_cast<unsigned char>(t[i]);
    return c == 8 || c == 13 || (c >= 32 && c <= 127) || (c == 10 && i > 0 && t[i - 1] == 13);
}

// What a box shows after `text` (already cleaned) arrives: the user's view of it.
void Expect(QString* box, const QByteArray& text) {
    if (text.isEmpty()) return;
    if (text[0] == 8) {
        box->chop(1);
        return;
    }
    QString shown = QString::fromLatin1(text);
    shown.remove(QLatin1Char('\b'));
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.remove(QLatin1Char('\r'));
    *box += shown;
    if (box->size() > ChatWindow::kBoxLimit) {
        const qsizetype over = box->size() - ChatWindow::kBoxLimit;
        *box = box->mid((over + ChatWindow::kBoxTrim - 1) / ChatWindow::kBoxTrim *
                        ChatWindow::kBoxTrim);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new Context;  // lives as long as the process
    ProcessHome();
    g->app = std::make_unique<QApplication>(g_argc, g_argv);
    g->chat = std::make_unique<ChatWindow>(nullptr, nullptr);
    g->chat->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    ChatWindow& chat = *g->chat;
    chat.ShowPeerText(1, QByteArray(1, ChatWindow::kClearMark));
    chat.lineBox(2)->clear();
    QString expected[3];
    const QString own = chat.ownBox()->toPlainText();
    Check(own.isEmpty() && chat.lineBox(1)->toPlainText().isEmpty(), "the clear mark left text");

    while (in.More()) {
        const std::uint8_t control = in.U8();
        const int line = control & 1 ? 2 : 1;
        const int times = 1 + ((control >> 1) & 63);
        const QByteArray text = in.Bytes(in.U8());

        const QByteArray clean = ChatWindow::CleanPeerText(text);
        Check(text.startsWith(clean) || text.contains('\a'), "the cleaning changed what it kept");
        for (qsizetype i = 0; i < clean.size(); ++i)
            Check(Kept(clean, i) && clean[i] != '\a', "the cleaning kept a byte it must not");
        Check(ChatWindow::CleanPeerText(clean) == clean, "cleaning twice changes the text");

        for (int k = 0; k < times; ++k) {
            chat.ShowPeerText(line, text);
            if (!text.isEmpty() && static_cast<unsigned char>(text[0]) == 0xFF) {
                expected[1].clear();
                continue;
            }
            Expect(&expected[line], clean);
        }
        QCoreApplication::sendPostedEvents();
        for (int l = 1; l <= 2; ++l) {
            const QString box = chat.lineBox(l)->toPlainText();
            Check(box.size() <= ChatWindow::kBoxLimit, "a box beyond its limit");
            Check(box == expected[l], "a box does not show what the peer typed");
        }
        Check(chat.ownBox()->toPlainText().isEmpty(), "peer text in the own box");
    }
    return 0;
}
