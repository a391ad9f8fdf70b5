/*
 * Builds the About dialog and carries out its two actions. The constructor creates the widgets,
 * adds a notice about updates where one applies, and compares the running version with the
 * announced one to decide whether the update button works. Clicking that button launches the
 * updater as a separate process, sets a flag and closes the dialog; the owner reads the flag to
 * learn why the box closed.
 */
#include "shell/ui/CAboutBox.h"

#include "platform/RegistryStore.h"
#include "shell/CPhoneApp.h"
#include "shell/Packaging.h"
#include "shell/PublisherKey.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace hvn {

// `available` holds major, minor and patch. It is read only during construction, so an open box
// does not follow a later announcement; `installDir` is kept for the click on the update button.
CAboutBox::CAboutBox(const std::array<std::uint8_t, 3>& available, const QString& installDir,
                     QWidget* parent)
    : QDialog(parent), installDir_(installDir) {
    setWindowTitle(QStringLiteral("About Halvern"));
    setObjectName(QStringLiteral("dlg100"));
    auto* layout = new QVBoxLayout(this);
    version_ = new QLabel(QStringLiteral("Halvern Version x.x.x"), this);
    version_->setObjectName(QStringLiteral("ctl1079"));
    available_ = new QLabel(QStringLiteral("Version Currently Available ??.??.??"), this);
    available_->setObjectName(QStringLiteral("ctl1081"));
    homePage_ = new QPushButton(QStringLiteral(HVN_HOME_PAGE), this);
    homePage_->setObjectName(QStringLiteral("ctl1084"));
    getNew_ = new QPushButton(QStringLiteral("Get New Version Now"), this);
    getNew_->setObjectName(QStringLiteral("ctl1134"));
    // Starts disabled because the constructor can return before the version comparison; that
    // comparison is the only place that enables it.
    getNew_->setEnabled(false);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("ctl1"));
    ok->setDefault(true);
    // The order here is the order from top to bottom. The casts give the braced list one element
    // type, which the loop needs.
    for (QWidget* w : {static_cast<QWidget*>(version_), static_cast<QWidget*>(available_),
                       static_cast<QWidget*>(homePage_), static_cast<QWidget*>(getNew_),
                       static_cast<QWidget*>(ok)})
        layout->addWidget(w);
    // A packaged telephone has no updater: the package manager brings new versions.
    if (PackageBuild()) {
        auto* updates = new QLabel(PackageUpdatesText(), this);
        updates->setObjectName(QStringLiteral("packageUpdates"));
        updates->setWordWrap(true);
        // Inserting at the button's own index puts the notice directly above it.
        layout->insertWidget(layout->indexOf(getNew_), updates);
        getNew_->hide();
    }
    // A build with the placeholder publisher key installs no update: say so.
    if (!PackageBuild() && UsesPlaceholderPublisherKey(RegistryStore::Default())) {
        auto* key = new QLabel(QString::fromLatin1(PlaceholderPublisherKeyText()), this);
        key->setObjectName(QStringLiteral("placeholderKey"));
        key->setWordWrap(true);
        layout->insertWidget(layout->indexOf(getNew_), key);
    }
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(homePage_, &QPushButton::clicked, this, &CAboutBox::ClickHomePage);
    connect(getNew_, &QPushButton::clicked, this, &CAboutBox::ClickGetNewVersion);

    version_->setText(QStringLiteral("%1 Version %2.%3.%4")
                          .arg(QStringLiteral("Halvern"))
                          .arg(ProgramVersion.major)
                          .arg(ProgramVersion.minor)
                          .arg(ProgramVersion.patch));
    // 0.0.0 means no announced version is known: the question marks stay and the button remains
    // disabled.
    if (available[0] == 0 && available[1] == 0 && available[2] == 0) return;
    available_->setText(QStringLiteral("Version Currently Available %1.%2.%3")
                            .arg(available[0])
                            .arg(available[1])
                            .arg(available[2]));
    // Strictly newer only: with 2.1.3 running, an announced 2.1.3 leaves the button disabled.
    getNew_->setEnabled(
        !PackageBuild() &&
        VersionNumber(available[0], available[1], available[2]) >
            VersionNumber(ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch));
}

QString CAboutBox::versionText() const {
    return version_->text();
}
QString CAboutBox::availableText() const {
    return available_->text();
}
bool CAboutBox::getNewEnabled() const {
    return getNew_->isEnabled();
}

void CAboutBox::ClickHomePage() {
    QDesktopServices::openUrl(QUrl(QStringLiteral(HVN_HOME_PAGE)));
}

void CAboutBox::ClickGetNewVersion() {
    // The method is public, so a direct call can arrive while the button is disabled.
    if (!getNew_->isEnabled()) return;
    // The updater of the installation folder (else the one beside the telephone's own
    // executable); "2" makes it download first.
    QString updater = QDir(installDir_).filePath("hvnup");
    // Also true when the file does not exist, so a missing updater takes the fallback too.
    if (!QFileInfo(updater).isExecutable())
        updater = QDir(QCoreApplication::applicationDirPath()).filePath("hvnup");
    // The working directory is the installation folder even when the fallback executable is used.
    QProcess::startDetached(updater, {QStringLiteral("2")}, installDir_);
    // Set before accept(), whose signals run connected slots at once, so they already see the
    // flag.
    getNewVersion_ = true;
    accept();
}

}  // namespace hvn
