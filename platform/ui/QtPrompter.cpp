#include "platform/ui/QtPrompter.h"

#include <QMessageBox>
#include <QPushButton>

namespace hvn {

int QtPrompter::MessageBox(const QString& text, const QString& caption, unsigned style) {
    QMessageBox box(parent_);
    box.setWindowTitle(caption);
    // Texts carry names that other people chose (a caller's name, a speed dial entry): shown
    // as written, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    switch (style & kMbIconMask) {
        case MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    std::vector<Choice> choices;
    switch (style & kMbButtonMask) {
        case MB_OKCANCEL:
            choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_ABORTRETRYIGNORE:
            choices = {{QMessageBox::Abort, IDABORT},
                       {QMessageBox::Retry, IDRETRY},
                       {QMessageBox::Ignore, IDIGNORE}};
            break;
        case MB_YESNOCANCEL:
            choices = {{QMessageBox::Yes, IDYES},
                       {QMessageBox::No, IDNO},
                       {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_YESNO:
            choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
            break;
        case MB_RETRYCANCEL:
            choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        default:
            choices = {{QMessageBox::Ok, IDOK}};
    }
    QMessageBox::StandardButtons buttons;
    for (const auto& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    if ((style & MB_DEFBUTTON2) && choices.size() >= 2) box.setDefaultButton(choices[1].button);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const auto& c : choices)
        if (c.button == clicked) return c.answer;
    // Closed with Escape or the close box: the cancel-like answer of the set.
    return (style & kMbButtonMask) == MB_YESNO ? IDNO
           : (style & kMbButtonMask) == MB_OK  ? IDOK
                                               : IDCANCEL;
}

}  // namespace hvn
