#pragma once
// "Quick Help" (dialog 151): a narrow panel at the right of the main window that explains the
// control under the mouse or the highlighted menu item, white on black. Its height follows the
// text's row of the help tables, scaled with the window's width, and grows where the wrapped text
// needs more room than the row gives.
#include <QDialog>

#include <cstdint>
#include <functional>

class QLabel;

namespace hvn {

class QuickHelpWindow : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 151;
    static constexpr int kTextId = 1018;
    static constexpr int kDefaultTextId = 1083;
    static constexpr int kDefaultHeight = 200;
    static constexpr int kPlacedHeight = 140;
    static constexpr int kBaseWidth = 183;  // the width at which the heights hold unscaled
    static constexpr int kScreenMargin = 5;

    // `quickHelp`: the owner's QuickHelp setting, nonzero while the window is shown.
    QuickHelpWindow(QWidget* owner, std::int32_t* quickHelp);

    // A control (or 0: the default text); other ids outside the table change nothing.
    void ShowControlHelp(int id);
    // A menu item or popup; -1: the menu closed, the default text.
    void ShowMenuHelp(int id);
    // Shows the window at the right of `mainFrame`, kept inside `screen`.
    void Place(const QRect& mainFrame, const QRect& screen);

    // The window's height for a table row (0 when the id has no row).
    static int ControlRowHeight(int id);
    static int MenuRowHeight(int id);

    QString text() const;
    double scale() const { return scale_; }
    int currentRow() const { return row_; }
    // Called when the user closed the window with its close box.
    std::function<void()> onClosed;

  protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

  private:
    void Show(int id, int height);
    // `height`, or more when the shown text needs more at the window's width.
    int FitHeight(int height) const;

    std::int32_t* quickHelp_;
    int row_ = -1;
    double scale_ = 1.0;
    QLabel* text_ = nullptr;
};

}  // namespace hvn
