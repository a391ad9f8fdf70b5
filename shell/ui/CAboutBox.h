#pragma once
// The About box (dialog 100): the program's version, the newest announced version and, when that
// is newer, a button that hands over to the updater (in a package build: where updates come from).
#include "platform/Prompter.h"

#include <QDialog>

#include <array>
#include <cstdint>

class QLabel;
class QPushButton;

namespace hvn {

class CAboutBox : public QDialog, public IModalDialog {
    Q_OBJECT
  public:
    CAboutBox(const std::array<std::uint8_t, 3>& available, const QString& installDir,
              QWidget* parent = nullptr);
    int DialogId() const override { return 100; }
    int Exec() override { return exec(); }

    QString versionText() const;
    QString availableText() const;
    bool getNewEnabled() const;
    // True once "Get New Version Now" has started the updater; the telephone then ends.
    bool getNewVersion() const { return getNewVersion_; }
    void ClickGetNewVersion();
    void ClickHomePage();

  private:
    QLabel* version_;
    QLabel* available_;
    QPushButton* getNew_;
    QPushButton* homePage_;
    QString installDir_;
    bool getNewVersion_ = false;
};

}  // namespace hvn
