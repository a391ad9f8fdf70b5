/*
 * Plays back queued answers and dialog scripts in order, recording each box or dialog before it is
 * answered.
 */
#include "platform/Prompter.h"

namespace hvn {

int ScriptedPrompter::MessageBox(const QString& text, const QString& caption, unsigned style) {
    shown_.push_back({text, caption, style, 0});
    // Runs before the answer is picked, so the hook can still queue one for this very box.
    if (onShow_) onShow_(shown_.back());
    if (!answers_.empty()) {
        const int a = answers_.front();
        answers_.pop_front();
        return a;
    }
    // Icon bits are masked off: 0x24 becomes 0x4, MB_YESNO.
    switch (style & kMbButtonMask) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return IDNO;
        default:
            return IDCANCEL;
    }
}

int ScriptedPrompter::DoModal(IModalDialog& dialog) {
    shown_.push_back({QString(), QString(), 0, dialog.DialogId()});
    if (dialogs_.empty()) return IDCANCEL;
    DialogScript script = std::move(dialogs_.front());
    // Popped before the call, so a dialog opened by the script gets the next one.
    dialogs_.pop_front();
    return script(dialog);
}

std::vector<QString> ScriptedPrompter::Texts() const {
    std::vector<QString> out;
    for (const auto& s : shown_)
        if (s.dialogId == 0) out.push_back(s.text);
    return out;
}

}  // namespace hvn
