// A telephone installed by a distribution's package: its first start asks what a new user must
// answer but places no launchers and registers no uninstaller, its hvn: keys name the packaged
// program, it swaps in no updater, and its About box sends the user to the package manager
// instead of starting the updater.
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"
#include "shell/Installation.h"
#include "shell/Packaging.h"
#include "shell/PhoneSettings.h"
#include "shell/ui/CAboutBox.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

QApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "package_build_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

void Touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// Every file under `dir`, relative to it.
QStringList FilesUnder(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

class PackagedInstallTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        GuiApp();
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(root.filePath("home"));
        store = std::make_unique<RegistryStore>(root.filePath("home/registry.db"));
        installDir = root.filePath("home/program");
        // The user's folder of a packaged telephone holds the user's files, no programs; the
        // .run installation's holds the programs too.
        for (const char* f : {"hvn.lst", "hvnup1", "hvnup", "hvnuninstall"})
            Touch(QDir(installDir).filePath(f));
        places.desktopDir = root.filePath("desktop");
        places.applicationsDir = root.filePath("data/applications");
        places.mimeAppsFile = root.filePath("config/mimeapps.list");
        places.iconsDir = root.filePath("data/icons");
    }
    Installation::Host Host(bool packaged) {
        Installation::Host h;
        h.prompter = &prompter;
        h.store = store.get();
        h.settings = &settings;
        h.debug = &debug;
        h.installDir = installDir;
        h.windowsDir = root.filePath("home/windows");
        h.places = places;
        h.packaged = packaged;
        h.packagedProgramDir = "/usr/bin";
        h.license = [this] { return asked << "licence", true; };
        h.personalInfo = [this](PersonalInfo& info) {
            asked << "personal info";
            info.name = "Bea Ray";
            info.email = "bea@example.org";
            info.pw = "s3cret";
            return true;
        };
        h.tuneAudio = [this] { return asked << "tuning", true; };
        h.saveSettings = [] { return true; };
        return h;
    }
    QString Value(Hive hive, const QString& key, const QString& name) {
        RegValue v;
        if (store->GetValue(hive, key, name, &v) != ERROR_SUCCESS) return "<none>";
        return v.ToString().value_or("<not text>");
    }

    QTemporaryDir root;
    std::unique_ptr<RegistryStore> store;
    QString installDir;
    DesktopPlaces places;
    ScriptedPrompter prompter;
    PhoneSettings settings;
    DebugState debug;
    QStringList asked;
};

TEST_P(PackagedInstallTest, FirstStartAsksTheUserAndPlacesOnlyWhatNoPackageDid) {
    const bool packaged = GetParam();
    prompter.QueueAnswer(IDYES);
    Installation inst(Host(packaged));
    ASSERT_TRUE(inst.DoInstall());
    inst.ReplaceUpdater();

    // Both ask the new user the same and finish the installation.
    EXPECT_EQ(prompter.Texts(), std::vector<QString>{Installation::ContinueQuestion()});
    EXPECT_EQ(asked, (QStringList{"licence", "personal info", "tuning"}));
    EXPECT_EQ(settings.install, "0");
    EXPECT_EQ(settings.name, "Bea Ray");
    EXPECT_EQ(Value(Hive::ClassesRoot, "hvn", ""), "URL: Halvern Protocol");

    const QStringList desktop = FilesUnder(places.desktopDir);
    const QStringList data = FilesUnder(root.filePath("data"));
    if (packaged) {
        // The package brought the menu entry, the icons and the handler; the package manager
        // updates and removes the telephone.
        EXPECT_TRUE(desktop.isEmpty()) << desktop.join(' ').toStdString();
        EXPECT_TRUE(data.isEmpty()) << data.join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(places.mimeAppsFile));
        EXPECT_EQ(Value(Hive::LocalMachine, kUninstallKey, "UninstallString"), "<none>");
        EXPECT_EQ(Value(Hive::ClassesRoot, kUrlCommandKey, ""), "/usr/bin/hvn %1");
        EXPECT_EQ(FilesUnder(installDir),
                  (QStringList{"hvn.lst", "hvnuninstall", "hvnup", "hvnup1"}));
    } else {
        EXPECT_EQ(desktop, QStringList{"halvern.desktop"});
        EXPECT_TRUE(data.contains("applications/halvern.desktop"));
        EXPECT_TRUE(data.contains("applications/halvern-uninstall.desktop"));
        EXPECT_EQ(SchemeHandler(places.mimeAppsFile), "halvern.desktop");
        EXPECT_NE(Value(Hive::LocalMachine, kUninstallKey, "UninstallString"), "<none>");
        EXPECT_EQ(Value(Hive::ClassesRoot, kUrlCommandKey, ""), installDir + "/hvn %1");
        // The uninstaller moved out, the delivered updater took the old one's place.
        EXPECT_EQ(FilesUnder(installDir), (QStringList{"hvn.lst", "hvnup"}));
    }
}

INSTANTIATE_TEST_SUITE_P(RunInstallerAndPackage, PackagedInstallTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Package" : "RunInstaller"; });

// A SIGTERM while the personal information dialog or the tuning is up ends the telephone; every
// dialog then returns at once, and the installation gives up instead of asking again for ever.
TEST_P(PackagedInstallTest, AnEndingTelephoneStopsAskingAtOnce) {
    for (const char* cancelled : {"personal info", "tuning"}) {
        SCOPED_TRACE(cancelled);
        bool ending = false;
        int shown = 0;
        asked.clear();
        prompter.QueueAnswer(IDYES);
        Installation::Host h = Host(GetParam());
        h.ending = [&] { return ending; };
        auto give_up = [&, cancelled](const char* what) {
            asked << what;
            if (qstrcmp(what, cancelled) != 0) return true;
            ++shown;
            ending = true;       // the quit came while this one was up
            return shown > 100;  // a loop that asks again would end here
        };
        h.personalInfo = [&](PersonalInfo&) { return give_up("personal info"); };
        h.tuneAudio = [&] { return give_up("tuning"); };
        EXPECT_FALSE(Installation(std::move(h)).DoInstall());
        EXPECT_EQ(shown, 1);
        EXPECT_NE(settings.install, "0");
    }
}

// The package's telephone started beside the same user's .run installation is told once that
// the menu starts the other copy and how to remove it; the .run telephone itself, or a folder
// without programs, says nothing.
TEST_F(PackagedInstallTest, ARunInstallationBesideThePackageIsToldOnce) {
    const QString runCopy = installDir + "/hvn";
    // The user's folder without the .run programs.
    EXPECT_FALSE(TellAboutRunInstallation(installDir, "/usr/bin/hvn", *store, prompter));
    Touch(runCopy);
    QFile::setPermissions(runCopy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // That copy itself running.
    EXPECT_FALSE(TellAboutRunInstallation(installDir, runCopy, *store, prompter));
    EXPECT_TRUE(prompter.Texts().empty());

    EXPECT_TRUE(TellAboutRunInstallation(installDir, "/usr/bin/hvn", *store, prompter));
    ASSERT_EQ(prompter.Texts().size(), 1u);
    const QString text = prompter.Texts()[0];
    EXPECT_TRUE(text.contains(installDir)) << text.toStdString();
    EXPECT_TRUE(text.contains("Uninstall Halvern"));
    EXPECT_TRUE(text.contains("settings, names and password stay"));
    // Once: later starts say nothing.
    EXPECT_FALSE(TellAboutRunInstallation(installDir, "/usr/bin/hvn", *store, prompter));
    EXPECT_EQ(prompter.Texts().size(), 1u);
}

TEST(PackagedAboutBox, SaysWhereUpdatesComeFromInsteadOfOfferingTheUpdater) {
    GuiApp();
    const std::array<std::uint8_t, 3> newer{1, 2, 0};
    QTemporaryDir dir;
    for (const bool packaged : {false, true}) {
        SCOPED_TRACE(packaged ? "package" : ".run");
        ScopedPackageBuild build(packaged);
        CAboutBox box(newer, dir.path());
        box.show();
        auto* getNew = box.findChild<QPushButton*>("ctl1134");
        auto* updates = box.findChild<QLabel*>("packageUpdates");
        ASSERT_NE(getNew, nullptr);
        EXPECT_EQ(box.availableText(), "Version Currently Available 1.2.0");
        if (packaged) {
            ASSERT_NE(updates, nullptr);
            EXPECT_TRUE(updates->isVisible());
            EXPECT_TRUE(updates->text().contains("package manager"));
            EXPECT_FALSE(getNew->isVisible());
            EXPECT_FALSE(box.getNewEnabled());
            // Even a click that reached it starts no updater and ends nothing.
            box.ClickGetNewVersion();
            EXPECT_FALSE(box.getNewVersion());
        } else {
            EXPECT_EQ(updates, nullptr);
            EXPECT_TRUE(getNew->isVisible());
            EXPECT_TRUE(box.getNewEnabled());
        }
    }
}

}  // namespace
}  // namespace hvn
