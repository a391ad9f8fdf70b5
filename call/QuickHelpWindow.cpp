#include "call/QuickHelpWindow.h"

#include "call/HelpTexts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace hvn {

namespace {

// Control (and string) identifier -> window height in pixels before scaling.
const std::map<int, int>& ControlRows() {
    static const std::map<int, int> rows = {
        {1072, 340}, {1009, 60},  {1016, 100}, {1067, 140}, {1015, 80},  {1049, 200}, {1085, 200},
        {1004, 60},  {1023, 100}, {1035, 70},  {1073, 90},  {1053, 180}, {1037, 200}, {1012, 70},
        {1026, 100}, {1070, 240}, {1008, 60},  {1051, 170}, {1071, 240}, {1087, 250}, {1101, 190},
        {1041, 280}, {1116, 230}, {1103, 150}, {1106, 150}, {1110, 170}};
    return rows;
}

// Menu identifier -> height; the rows are numbered in this order for the current-row check.
const std::vector<std::pair<int, int>>& MenuRows() {
    static const std::vector<std::pair<int, int>> rows = {{22788, 60},
                                                          {22797, 260},
                                                          {22772, 180},
                                                          {22783, 180},
                                                          {22780, 150},
                                                          {22786, 220},
                                                          {22789, 70},
                                                          {22800, 90},
                                                          {22799, 90},
                                                          {22792, 130},
                                                          {22771, 130},
                                                          {22793, 110},
                                                          {22795, 130},
                                                          {22775, 60},
                                                          {22777, 80},
                                                          {22779, 60},
                                                          {22782, 100},
                                                          {22781, 180},
                                                          {22774, 190},
                                                          {22776, 190},
                                                          {22778, 190},
                                                          {22785, 190},
                                                          {22787, 100},
                                                          {22801, 130},
                                                          {22802, 130},
                                                          // The newer Options items.
                                                          {22810, 130},
                                                          {22811, 110},
                                                          {22812, 100},
                                                          {22813, 190},
                                                          {22814, 110},
                                                          {22815, 130}};
    return rows;
}

}  // namespace

QuickHelpWindow::QuickHelpWindow(QWidget* owner, std::int32_t* quickHelp)
    : QDialog(owner, Qt::Tool | Qt::WindowDoesNotAcceptFocus), quickHelp_(quickHelp) {
    setObjectName(QStringLiteral("dlg%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Quick Help"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("ctl%1").arg(kTextId));
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setMargin(4);
    text_->setAutoFillBackground(true);
    text_->setStyleSheet(QStringLiteral("background: black; color: white;"));
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(10);
    text_->setFont(f);
    layout->addWidget(text_);
    setStyleSheet(QStringLiteral("QDialog { background: black; }"));
    resize(kBaseWidth, kDefaultHeight);
    scale_ = width() * 0.0054644807;
    Show(kDefaultTextId, kDefaultHeight);
}

int QuickHelpWindow::ControlRowHeight(int id) {
    auto it = ControlRows().find(id);
    return it == ControlRows().end() ? 0 : it->second;
}

int QuickHelpWindow::MenuRowHeight(int id) {
    for (const auto& [menu, height] : MenuRows())
        if (menu == id) return height;
    return 0;
}

int QuickHelpWindow::FitHeight(int height) const {
    // The rows were measured for one font at one screen density; with another font or density
    // the wrapped text can need more, and then the window grows so that none of it is cut off.
    return std::max(height, text_->heightForWidth(width()));
}

void QuickHelpWindow::Show(int id, int height) {
    // The top edge stays; the height follows the row (or the text, where it needs more).
    text_->setText(HelpText(id));
    resize(width(), FitHeight(static_cast<int>(height * scale_)));
}

void QuickHelpWindow::ShowControlHelp(int id) {
    if (const int h = ControlRowHeight(id)) {
        Show(id, h);
    } else if (id == 0) {
        Show(kDefaultTextId, kDefaultHeight);
    }
}

void QuickHelpWindow::ShowMenuHelp(int id) {
    const auto& rows = MenuRows();
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        if (rows[static_cast<size_t>(r)].first != id) continue;
        if (r == row_) return;
        Show(id, rows[static_cast<size_t>(r)].second);
        row_ = r;
        return;
    }
    if (id == -1) {
        Show(kDefaultTextId, kDefaultHeight);
        row_ = -1;
    }
}

void QuickHelpWindow::Place(const QRect& mainFrame, const QRect& screen) {
    int left = mainFrame.right() + 1;
    const int w = frameGeometry().width();
    if (left + w - 1 > screen.right() - kScreenMargin)
        left = screen.right() - kScreenMargin - w + 1;
    move(left, mainFrame.top());
    resize(width(), FitHeight(kPlacedHeight));
    show();
    if (quickHelp_) *quickHelp_ = 1;
}

QString QuickHelpWindow::text() const {
    return text_->text();
}

void QuickHelpWindow::closeEvent(QCloseEvent* e) {
    if (quickHelp_) *quickHelp_ = 0;
    QDialog::closeEvent(e);
    if (onClosed) onClosed();
}

void QuickHelpWindow::keyPressEvent(QKeyEvent* e) {
    // Keys go on to the main window, whose key commands then work here too.
    if (parentWidget()) {
        QKeyEvent copy(e->type(), e->key(), e->modifiers(), e->text(), e->isAutoRepeat());
        QApplication::sendEvent(parentWidget(), &copy);
    }
}

void QuickHelpWindow::keyReleaseEvent(QKeyEvent* e) {
    keyPressEvent(e);
}

}  // namespace hvn
