// The first-run installation and the uninstaller on a home and desktop of their own: launchers,
// the hvn: handler, the registry keys, the questions and their order, the referrer, and what the
// uninstaller removes and what stays.
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"
#include "shell/Installation.h"
#include "shell/PhoneSettings.h"
#include "uninstaller/CUninstallDlg.h"
#include "uninstaller/Uninstall.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// QApplication keeps a reference to argc and goes on using argv, so all three are static and
// outlive the call. The application is made on the first call and not deleted, so every test in
// the program shares it.
QApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "uninstaller_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Missing parent folders are made first, and WriteOnly truncates, so a second call replaces the
// contents. A failed ASSERT returns from this helper only: the test is marked as failed but its
// body carries on.
void Touch(const QString& path, const QByteArray& data = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The marker keeps a file that cannot be opened apart from an empty one, and it shows up readably
// when a comparison fails.
QString Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<missing>");
}

QString DesktopValue(const QString& file, const QString& key) {
    for (const QString& line : Read(file).split('\n'))
        if (line.startsWith(key + "=")) return line.mid(key.size() + 1);
    return "<none>";
}

// Each test gets a fresh fixture, and so a temporary folder, store and prompter of its own. Cases
// looped inside one test do share them, which is why those loops reset settings, steps and
// prompter by hand.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiApp();
        ASSERT_TRUE(root.isValid());
        store = std::make_unique<RegistryStore>(root.filePath("home/registry.db"));
        QDir().mkpath(root.filePath("home"));
        installDir = root.filePath("home/program");
        windowsDir = root.filePath("home/windows");
        places.desktopDir = root.filePath("Desktop");
        places.applicationsDir = root.filePath("data/applications");
        places.mimeAppsFile = root.filePath("config/mimeapps.list");
        // Touch creates the program folder on the way. The windows folder, the desktop and the
        // applications folder are not made here, so the code under test has to create them itself.
        for (const char* f : {"hvn", "hvnup", "hvnuninstall", "ring.wav", "hvn.lst"})
            Touch(QDir(installDir).filePath(f));
    }
    // The paths and the raw store pointer are copied when this is called, so a test that changes
    // installDir or replaces the store must do so before calling it. The callbacks capture the
    // fixture and must not outlive it. Nearly all of them append to the one list `steps`, so a
    // single comparison checks both what happened and in which order.
    Installation::Host Host() {
        Installation::Host h;
        h.prompter = &prompter;
        h.store = store.get();
        h.settings = &settings;
        h.debug = &debug;
        h.installDir = installDir;
        h.windowsDir = windowsDir;
        h.places = places;
        h.log = [this](const QString& tag, const QString& text) { steps << tag + ": " + text; };
        h.minimize = [this] { steps << "minimize"; };
        h.restore = [this] { steps << "restore"; };
        h.license = [this] {
            steps << "license";
            // An empty list means consent, so a test queues answers only for the steps it wants
            // refused. Each call uses up one answer; the other two answer lists work the same way.
            return licenseAnswers.empty() ? true : licenseAnswers.takeFirst();
        };
        h.personalInfo = [this](PersonalInfo& info) {
            steps << "personal info";
            // The copy is taken before the fields are overwritten below, so shownInfo holds what
            // the dialog started with, not what the user entered.
            shownInfo.push_back(info);
            // A refusal returns with `info` unchanged. With {false, true} the first call cancels,
            // and the second takes the `true` and falls through to fill in Bea Ray.
            if (!infoAnswers.empty() && !infoAnswers.takeFirst()) return false;
            info.name = "Bea Ray";
            info.email = "bea@example.org";
            info.pw = "s3cret";
            return true;
        };
        h.tuneAudio = [this] {
            steps << "tune";
            return tuneAnswers.empty() ? true : tuneAnswers.takeFirst();
        };
        h.saveSettings = [this] {
            // The settings are written out as they are at the moment of saving, which lets a test
            // tell an early save from the final one.
            steps << "save install=" + settings.install + " name=" + settings.name;
            return true;
        };
        h.addName = [this](const QString& n, const QString& e) { steps << "add " + n + "," + e; };
        h.reloadNames = [this] { steps << "reload"; };
        h.gettingStarted = [this] { steps << "getting started"; };
        return h;
    }
    // The markers keep three cases apart: no such value, a value that has no text form, and a
    // value that is present but empty. The last matters for "URL Protocol", whose expected content
    // is the empty string.
    QString Value(Hive hive, const QString& key, const QString& name) {
        RegValue v;
        if (store->GetValue(hive, key, name, &v) != ERROR_SUCCESS) return "<none>";
        return v.ToString().value_or("<not text>");
    }
    QStringList Questions() const {
        QStringList v;
        for (const auto& s : prompter.History()) v << s.text;
        return v;
    }

    QTemporaryDir root;
    std::unique_ptr<RegistryStore> store;
    QString installDir, windowsDir;
    DesktopPlaces places;
    ScriptedPrompter prompter;
    PhoneSettings settings;
    DebugState debug;
    QStringList steps;
    QList<bool> licenseAnswers, infoAnswers, tuneAnswers;
    std::vector<PersonalInfo> shownInfo;
};

TEST_F(InstallTest, AFullInstallationRegistersEverythingInOrder) {
    // At this level the DOINSTALL line appears in `steps`. Tests that leave the level as
    // constructed expect no such line.
    debug.level = 1;
    settings.name = "Ann Lee";
    settings.email = "ann@example.org";
    settings.rname = "Cy Ref";
    settings.remail = "cy@example.org";
    prompter.QueueAnswer(IDYES);
    Installation inst(Host());
    ASSERT_TRUE(inst.DoInstall());
    EXPECT_EQ(Questions(), QStringList{Installation::ContinueQuestion()});
    EXPECT_EQ(prompter.History()[0].style, MB_YESNO | MB_ICONQUESTION);
    // Settings are saved twice. The first save follows the audio wizard while `install` is still
    // empty; only after the referrer has been added and the names reloaded is "0" saved. An
    // installation broken off in between is therefore not recorded as done.
    EXPECT_EQ(steps,
              (QStringList{"DOINSTALL: Starting Install...", "license", "minimize", "personal info",
                           "tune", "save install= name=Bea Ray", "add Cy Ref,cy@example.org",
                           "reload", "save install=0 name=Bea Ray", "restore", "getting started"}));
    // The package's values filled the dialog.
    ASSERT_EQ(shownInfo.size(), 1u);
    EXPECT_EQ(shownInfo[0].name, "Ann Lee");
    EXPECT_EQ(shownInfo[0].email, "ann@example.org");
    EXPECT_EQ(settings.install, "0");
    EXPECT_EQ(settings.pw, "s3cret");

    // Launchers: desktop and applications menu, starting the installed telephone.
    for (const QString& f :
         {places.desktopDir + "/halvern.desktop", places.applicationsDir + "/halvern.desktop"}) {
        SCOPED_TRACE(f.toStdString());
        EXPECT_EQ(DesktopValue(f, "Exec"), installDir + "/hvn %u");
        EXPECT_EQ(DesktopValue(f, "Name"), "Halvern");
        EXPECT_EQ(DesktopValue(f, "Path"), installDir);
        EXPECT_EQ(DesktopValue(f, "MimeType"), "x-scheme-handler/hvn;");
        // Some desktops refuse to start a launcher that lacks the executable bit, so it is part of
        // what has to be written.
        EXPECT_TRUE(QFileInfo(f).isExecutable());
    }
    EXPECT_EQ(SchemeHandler(places.mimeAppsFile), "halvern.desktop");
    const QString uninstallEntry = places.applicationsDir + "/halvern-uninstall.desktop";
    EXPECT_EQ(DesktopValue(uninstallEntry, "Name"), "Uninstall Halvern");
    EXPECT_EQ(DesktopValue(uninstallEntry, "Exec"), windowsDir + "/hvnuninstall");
    // The uninstaller moved out of the installation folder.
    EXPECT_TRUE(QFile::exists(windowsDir + "/hvnuninstall"));
    EXPECT_FALSE(QFile::exists(installDir + "/hvnuninstall"));
    // The keys.
    EXPECT_EQ(Value(Hive::LocalMachine, kUninstallKey, "DisplayName"), "Halvern");
    EXPECT_EQ(Value(Hive::LocalMachine, kUninstallKey, "UninstallString"),
              windowsDir + "/hvnuninstall");
    EXPECT_EQ(Value(Hive::ClassesRoot, "hvn", ""), "URL: Halvern Protocol");
    EXPECT_EQ(Value(Hive::ClassesRoot, "hvn", "URL Protocol"), "");
    EXPECT_EQ(Value(Hive::ClassesRoot, "hvn\\shell\\open\\command", ""), installDir + "/hvn %1");
    EXPECT_EQ(Value(Hive::ClassesRoot, "hvn\\DefaultIcon", ""), installDir + "/hvn,1");
}

// The text "NF" counts as no value. A `remail` of "NF" blanks name and e-mail but not the
// password: the third case starts with "", "" and "pw". In the fourth case the name merely repeats
// the e-mail address, so the name starts blank and the address is kept.
TEST_F(InstallTest, ThePersonalInformationStartsFilledOnlyFromAPackageWithAReferrer) {
    struct Case {
        const char *name, *email, *pw, *remail;
        const char *wantName, *wantEmail, *wantPw;
    };
    const Case cases[] = {
        {"NF", "NF", "NF", "NF", "", "", ""},                              // no settings at all
        {"Ann", "ann@x.org", "pw", "cy@x.org", "Ann", "ann@x.org", "pw"},  // a package
        {"Ann", "ann@x.org", "pw", "NF", "", "", "pw"},                    // no referrer
        {"ann@x.org", "ann@x.org", "", "cy@x.org", "", "ann@x.org", ""},   // name equals e-mail
        {"", "", "NF", "cy@x.org", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous pass stored the dialog's answers and install "0" in these settings, so they
        // must start afresh or the next case would see Bea Ray.
        settings = PhoneSettings{};
        settings.name = c.name;
        settings.email = c.email;
        settings.pw = c.pw;
        settings.remail = c.remail;
        shownInfo.clear();
        prompter.QueueAnswer(IDYES);
        ASSERT_TRUE(Installation(Host()).DoInstall());
        ASSERT_EQ(shownInfo.size(), 1u);
        EXPECT_EQ(shownInfo[0].name, c.wantName);
        EXPECT_EQ(shownInfo[0].email, c.wantEmail);
        EXPECT_EQ(shownInfo[0].pw, c.wantPw);
    }
}

TEST_F(InstallTest, GivingUpLeavesTheInstallationToRunAgainAndSavesNothing) {
    struct Case {
        const char* name;
        QList<int> answers;  // message box answers in order
        QList<bool> license, info, tune;
        QStringList wantSteps;  // after the first log line
    };
    const std::vector<Case> cases = {
        {"no to the first question", {IDNO}, {}, {}, {}, {}},
        {"licence refused", {IDYES}, {false}, {}, {}, {"license"}},
        {"dialog cancelled, quit",
         {IDYES, IDYES},
         {},
         {false},
         {},
         {"license", "minimize", "personal info"}},
        {"wizard not completed, quit",
         {IDYES, IDYES},
         {},
         {},
         {false},
         {"license", "minimize", "personal info", "tune"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings = PhoneSettings{};
        steps.clear();
        prompter.Clear();
        for (int a : c.answers) prompter.QueueAnswer(a);
        licenseAnswers = c.license;
        infoAnswers = c.info;
        tuneAnswers = c.tune;
        // The first case answers No straight away, yet the launcher and the uninstall entry are
        // expected below. DoInstall therefore has to register them before it asks its first
        // question.
        EXPECT_FALSE(Installation(Host()).DoInstall());
        EXPECT_EQ(steps, c.wantSteps);
        EXPECT_NE(settings.install, "0");
        // The launchers and the uninstall entry of the first steps stay.
        EXPECT_TRUE(QFile::exists(places.desktopDir + "/halvern.desktop"));
        EXPECT_EQ(Value(Hive::LocalMachine, kUninstallKey, "DisplayName"), "Halvern");
    }
}

// A refused step is repeated on its own. The wizard's refusal comes after the dialog has been
// accepted, and "personal info" still counts 2 and not 3, so going back does not restart the whole
// sequence.
TEST_F(InstallTest, NoAtAQuitQuestionGoesBackToTheStep) {
    prompter.QueueAnswer(IDYES);  // continue
    prompter.QueueAnswer(IDNO);   // do not quit: the dialog again
    prompter.QueueAnswer(IDNO);   // do not quit: the wizard again
    infoAnswers = {false, true};
    tuneAnswers = {false, true};
    ASSERT_TRUE(Installation(Host()).DoInstall());
    EXPECT_EQ(steps.count("personal info"), 2);
    EXPECT_EQ(steps.count("tune"), 2);
    EXPECT_EQ(Questions(),
              (QStringList{Installation::ContinueQuestion(), Installation::QuitQuestion(),
                           Installation::QuitQuestion()}));
}

// The file starts with a handler for hvn already set, a second entry in the same group and another
// group before it. The old handler must be replaced, not joined by a second line, while both
// foreign entries survive.
TEST_F(InstallTest, TheSchemeHandlerKeepsTheOtherAssociations) {
    Touch(places.mimeAppsFile,
          "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
          "x-scheme-handler/hvn=old.desktop\ntext/html=firefox.desktop\n");
    ASSERT_TRUE(Installation(Host()).RegisterUrlProtocol());
    const QString text = Read(places.mimeAppsFile);
    EXPECT_TRUE(text.contains("text/plain=gedit.desktop;"));
    EXPECT_TRUE(text.contains("text/html=firefox.desktop"));
    EXPECT_FALSE(text.contains("old.desktop"));
    EXPECT_EQ(SchemeHandler(places.mimeAppsFile), "halvern.desktop");
}

TEST_F(InstallTest, AnInstallationFolderWithBlanksIsQuotedInTheLauncher) {
    installDir = root.filePath("my \"odd\" $folder");
    // RegisterUrlProtocol is enough to write the launcher; no full installation is needed.
    ASSERT_TRUE(Installation(Host()).RegisterUrlProtocol());
    // Two escaping rules of desktop files apply one after the other. Inside a quoted argument `"`
    // and `$` need a backslash, and the general rule for string values then doubles that
    // backslash, so `$folder` is written as `\\$folder`. The `%u` stays outside the quotes because
    // field codes are not allowed within a quoted argument.
    EXPECT_EQ(
        DesktopValue(places.applicationsDir + "/halvern.desktop", "Exec"),
        "\"" + QString(installDir).replace("\"", "\\\\\"").replace("$", "\\\\$") + "/hvn\" %u");
}

TEST_F(InstallTest, AKeyThatCannotBeCreatedIsLoggedAtAnyLevelAndTheRestGoesOn) {
    // A settings store file that is not a store of ours is never written to.
    Touch(root.filePath("home/broken.db"), QByteArray(4096, 'G'));
    // The store is replaced before Host() is called, since Host() hands out the raw pointer and
    // the old store is destroyed here.
    store = std::make_unique<RegistryStore>(root.filePath("home/broken.db"));
    debug.level = 0;
    Installation inst(Host());
    EXPECT_FALSE(inst.RegisterUninstaller());
    EXPECT_FALSE(inst.RegisterUrlProtocol());
    // Exactly one line per failed registration is expected, even at level 0, so an error must not
    // depend on the debug level and must not be followed by one more line for each value.
    EXPECT_EQ(steps, (QStringList{"REGISTRYWRITEUNINSTALL: Unable to create key.",
                                  "REGISTRYWRITEURL: Unable to create key."}));
    // The installation itself goes on.
    steps.clear();
    prompter.QueueAnswer(IDYES);
    EXPECT_TRUE(Installation(Host()).DoInstall());
    EXPECT_EQ(settings.install, "0");
    EXPECT_TRUE(QFile::exists(places.desktopDir + "/halvern.desktop"));
}

// QFile::rename refuses an existing target, so the old hvnup is put there on purpose: a
// replacement that merely renames would fail. The second call finds no hvnup1 and must leave the
// updater alone.
TEST_F(InstallTest, ReplaceUpdaterPutsTheNewUpdaterInPlace) {
    Touch(installDir + "/hvnup", "old");
    Touch(installDir + "/hvnup1", "new");
    Installation(Host()).ReplaceUpdater();
    EXPECT_EQ(Read(installDir + "/hvnup"), "new");
    EXPECT_FALSE(QFile::exists(installDir + "/hvnup1"));
    Installation(Host()).ReplaceUpdater();  // nothing to do
    EXPECT_EQ(Read(installDir + "/hvnup"), "new");
}

// The installer's record of an installation folder, as the installer writes it.
void WriteRecord(const QString& dir, const QStringList& names) {
    // The first line starts with `#` and names no file; each further line is a path relative to
    // `dir`. The uninstaller and RecordInstallFolder take this file as the sign that a folder is
    // an installation, so tests without it expect a refusal.
    Touch(
        QDir(dir).filePath(kInstallationRecord),
        ("# Halvern 1.1.2: the files its installer put in this folder\n" + names.join('\n') + '\n')
            .toUtf8());
}

TEST_F(InstallTest, TheUninstallerRemovesWhatTheInstallationMadeAndLeavesTheRest) {
    settings.remail = "NF";
    prompter.QueueAnswer(IDYES);
    Touch(installDir + "/icons/hicolor/48x48/apps/halvern.png", "icon");
    ASSERT_TRUE(Installation(Host()).DoInstall());
    // Two entries must not be listed for removal: hvnuninstall, which the installation has already
    // moved away, and "../outside.txt", which from home/program leads to home/outside.txt, the
    // file created below.
    WriteRecord(installDir, {"hvn", "hvnup", "hvnuninstall", "ring.wav",
                             "icons/hicolor/48x48/apps/halvern.png", "../outside.txt"});
    RegKey key(*store);
    ASSERT_EQ(key.Create(Hive::LocalMachine, kSettingsKey), ERROR_SUCCESS);
    key.SetString("name", "Bea Ray");
    Touch(root.filePath("home/hvn.log"), "log");
    Touch(root.filePath("home/outside.txt"), "not ours");
    Touch(installDir + "/hvn.lst", "Ann Lee,ann@example.org\n");
    Touch(installDir + "/hvncache.ds", "cache");
    // This name is not in the record. The uninstaller has to recognise a leftover update download
    // by its file name.
    Touch(installDir + "/update_1.2.0.run", "partial");
    // Files the installation did not put there stay, and so does the folder holding them.
    Touch(installDir + "/notes.txt", "mine");
    Touch(installDir + "/.hidden", "mine");

    Uninstall::Config c;
    c.store = store.get();
    c.installDir = installDir;
    // The uninstaller's own program lies outside the installation folder and is not found through
    // the record, so its path is passed in separately.
    c.ownFile = windowsDir + "/hvnuninstall";
    c.places = places;
    {
        // Cancel changes nothing; the question names the folder.
        CUninstallDlg dlg(c, prompter);
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.text(),
                  "Do You Really Want to Uninstall Halvern?\nIts programs will be "
                  "removed from " +
                      installDir + ".");
        dlg.reject();
        EXPECT_TRUE(QFile::exists(installDir + "/hvn"));
        EXPECT_TRUE(QFile::exists(places.desktopDir + "/halvern.desktop"));
        EXPECT_TRUE(store->KeyExists(Hive::LocalMachine, kSettingsKey));
    }
    // The history still holds the installation's question; without clearing it the indexes below
    // would be off.
    prompter.Clear();
    CUninstallDlg dlg(c, prompter);
    dlg.OnInitDialog();
    // Recorded files come in the order of the record, then the leftover download, then the record
    // itself. The speed dial list and the directory cache are missing because a separate question
    // decides about them.
    EXPECT_EQ(dlg.listedFiles(),
              (QStringList{"hvn", "hvnup", "ring.wav", "icons/hicolor/48x48/apps/halvern.png",
                           "update_1.2.0.run", kInstallationRecord}));
    dlg.OnOK();  // the question about the user's data is answered with its default
    EXPECT_EQ(dlg.text(), "Uninstall complete");
    ASSERT_EQ(prompter.History().size(), 2u);
    EXPECT_EQ(prompter.History()[0].text,
              "Also delete your speed dial list and the saved directory servers (hvn.lst, "
              "hvncache.ds)?\nChoose No to keep them in " +
                  installDir + ".");
    // MB_DEFBUTTON2 makes No the default, so a user who just presses Enter keeps the data. No
    // answer was queued here, and the files are accordingly expected to stay.
    EXPECT_EQ(prompter.History()[0].style, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    EXPECT_EQ(prompter.History()[1].text, "Uninstall of Halvern is complete.");
    EXPECT_EQ(prompter.History()[1].caption, "Halvern Uninstall");

    // Folders go once they are empty: the record names only the icon file, yet the whole `icons`
    // tree must vanish, and so must the windows folder after the uninstaller has left it.
    for (const QString& gone :
         {places.desktopDir + "/halvern.desktop", places.applicationsDir + "/halvern.desktop",
          places.applicationsDir + "/halvern-uninstall.desktop", installDir + "/hvn",
          installDir + "/hvnup", installDir + "/ring.wav", installDir + "/icons",
          installDir + "/update_1.2.0.run", installDir + "/" + kInstallationRecord,
          windowsDir + "/hvnuninstall", windowsDir})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
    EXPECT_FALSE(store->KeyExists(Hive::LocalMachine, kSettingsKey));
    EXPECT_FALSE(store->KeyExists(Hive::LocalMachine, kUninstallKey));
    // What stays: the user's contacts, what is not ours, the hvn: keys, the handler choice, the
    // log.
    EXPECT_EQ(Read(installDir + "/hvn.lst"), "Ann Lee,ann@example.org\n");
    EXPECT_EQ(Read(installDir + "/hvncache.ds"), "cache");
    EXPECT_EQ(Read(installDir + "/notes.txt"), "mine");
    EXPECT_EQ(Read(installDir + "/.hidden"), "mine");
    EXPECT_EQ(Read(root.filePath("home/outside.txt")), "not ours");
    EXPECT_TRUE(store->KeyExists(Hive::ClassesRoot, "hvn\\shell\\open\\command"));
    EXPECT_EQ(SchemeHandler(places.mimeAppsFile), "halvern.desktop");
    EXPECT_TRUE(QFile::exists(root.filePath("home/hvn.log")));
}

TEST_F(InstallTest, TheUsersDataGoesOnlyWhenTheUserSaysYes) {
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        // Each pass puts back what the one before removed. Nothing has moved hvnuninstall out in
        // this test, so it has to go by way of the record. With IDNO the list keeps the folder
        // alive; with IDYES nothing is left and the folder disappears too.
        WriteRecord(installDir, {"hvn", "hvnup", "hvnuninstall", "ring.wav"});
        for (const char* f : {"hvn", "hvnup", "ring.wav"}) Touch(QDir(installDir).filePath(f));
        Touch(installDir + "/hvn.lst", "Ann Lee,ann@example.org\n");
        prompter.Clear();
        prompter.QueueAnswer(answer);
        // Neither a store nor an own file is set, so removing the files has to work without them.
        Uninstall::Config c;
        c.installDir = installDir;
        c.places = places;
        CUninstallDlg dlg(c, prompter);
        dlg.OnInitDialog();
        dlg.OnOK();
        EXPECT_FALSE(QFile::exists(installDir + "/hvn"));
        EXPECT_EQ(QFile::exists(installDir + "/hvn.lst"), answer == IDNO);
        EXPECT_EQ(QFileInfo::exists(installDir), answer == IDNO);
    }
}

TEST_F(InstallTest, TheUninstallerTouchesNothingInAFolderThatIsNotAnInstallation) {
    // InstallDir pointing at the user's own folder (or an installation already removed).
    const QString folder = root.filePath("Documents");
    // The file bears the name of the telephone program on purpose: a familiar name alone must not
    // make the folder count as an installation.
    Touch(folder + "/hvn", "not ours");
    Touch(folder + "/letter.txt", "mine");
    Touch(folder + "/.config", "mine");
    Uninstall::Config c;
    c.store = store.get();
    c.installDir = folder;
    c.places = places;
    CUninstallDlg dlg(c, prompter);
    dlg.OnInitDialog();
    EXPECT_FALSE(dlg.ours());
    EXPECT_TRUE(dlg.listedFiles().isEmpty());
    EXPECT_EQ(dlg.text(),
              "There is no installation of Halvern in " + folder + ".\nNothing will be removed.");
    dlg.OnOK();
    // Run is called directly with explicit names, bypassing the dialog and its list. The check for
    // an installation must therefore be made in Run as well.
    Uninstall(c).Run({"hvn", "letter.txt", ".config"});
    for (const char* f : {"hvn", "letter.txt", ".config"})
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(f))) << f;
    // A record naming a link that leads out of the folder removes nothing behind it.
    WriteRecord(folder, {"link"});
    // The entry "link" contains no "..", so looking at the text of the path is not enough; the
    // link has to be resolved to see that it leaves the folder. The folder now has a record, which
    // is why the record itself is listed.
    Touch(root.filePath("elsewhere/precious"), "mine");
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere/precious"), folder + "/link"));
    EXPECT_EQ(Uninstall(c).ListFiles(), QStringList{kInstallationRecord});
}

TEST_F(InstallTest, ARunningTelephoneEndsFirstOrNothingIsRemoved) {
    struct Case {
        const char* name;
        int answer;  // to "Halvern is running..."
        bool ends;   // the telephone ends when asked
        bool wantRemoved;
    };
    const Case cases[] = {
        {"the user says no", IDNO, true, false},
        {"the telephone does not end", IDYES, false, false},
        {"the telephone ends", IDYES, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecord(installDir, {"hvn", "hvnup"});
        for (const char* f : {"hvn", "hvnup"}) Touch(QDir(installDir).filePath(f));
        // Without the speed dial list there is no user data to ask about, so the single queued
        // answer belongs to the question about the running telephone.
        QFile::remove(installDir + "/hvn.lst");
        RegKey key(*store);
        // The key is made again in each pass so that its presence afterwards shows whether that
        // pass removed anything.
        ASSERT_EQ(key.Create(Hive::LocalMachine, kSettingsKey), ERROR_SUCCESS);
        prompter.Clear();
        prompter.QueueAnswer(c.answer);
        bool running = true;
        int asked = 0;
        Uninstall::Config cfg;
        cfg.store = store.get();
        cfg.installDir = installDir;
        cfg.places = places;
        CUninstallDlg::Phone phone;
        phone.running = [&] { return running; };
        phone.end = [&](int) {
            ++asked;
            running = !c.ends;
            return c.ends;
        };
        CUninstallDlg dlg(cfg, prompter, nullptr, phone);
        dlg.OnInitDialog();
        dlg.OnOK();
        ASSERT_FALSE(prompter.History().empty());
        EXPECT_EQ(prompter.History()[0].text,
                  "Halvern is running. It must end before it can be removed.\nEnd Halvern now?");
        // After a No the telephone must not be asked to end at all; after a Yes it is asked
        // exactly once, even if it refuses.
        EXPECT_EQ(asked, c.answer == IDYES ? 1 : 0);
        EXPECT_EQ(QFile::exists(installDir + "/hvn"), !c.wantRemoved);
        EXPECT_EQ(store->KeyExists(Hive::LocalMachine, kSettingsKey), !c.wantRemoved);
        if (!c.wantRemoved) {
            EXPECT_EQ(prompter.History().back().text,
                      "Halvern is still running, so it was not removed.\nEnd it and start the "
                      "uninstaller again.");
        }
    }
}

TEST_F(InstallTest, AReinstallationLeavesOneUninstallerOutsideTheFolder) {
    Installation inst(Host());
    ASSERT_TRUE(inst.RegisterUninstaller());
    EXPECT_FALSE(QFile::exists(installDir + "/hvnuninstall"));
    // SetUp wrote "x" into the first uninstaller, so the content "new" proves that the second
    // registration replaced the copy in the windows folder instead of keeping the older one.
    Touch(installDir + "/hvnuninstall", "new");  // the installer brought it again
    ASSERT_TRUE(inst.RegisterUninstaller());
    EXPECT_FALSE(QFile::exists(installDir + "/hvnuninstall"));
    EXPECT_EQ(Read(windowsDir + "/hvnuninstall"), "new");
}

TEST_F(InstallTest, TheHandlerRegistrationKeepsTheModeOfMimeappsList) {
    Touch(places.mimeAppsFile, "[Default Applications]\ntext/html=firefox.desktop\n");
    // This is mode 0644. Qt reports the owner's rights and those of the current user as separate
    // flags, so both sets are needed for the comparison below to match. Rewriting the file by way
    // of a temporary one, which Qt creates readable by its owner only, would lose the group and
    // other bits.
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                      QFile::ReadGroup | QFile::ReadOther;
    ASSERT_TRUE(QFile::setPermissions(places.mimeAppsFile, mode));
    ASSERT_TRUE(Installation(Host()).RegisterUrlProtocol());
    EXPECT_EQ(SchemeHandler(places.mimeAppsFile), "halvern.desktop");
    EXPECT_EQ(QFileInfo(places.mimeAppsFile).permissions(), mode);
}

// RecordInstallFolder returns true only when it has stored something: false without a record, true
// on the first call with one, and false again once the same folder is already stored.
TEST_F(InstallTest, AnInstalledCopyInAFolderOfTheUsersChoiceRecordsItsFolder) {
    const QString chosen = root.filePath("Apps/Halvern");
    Touch(chosen + "/hvn");
    EXPECT_FALSE(RecordInstallFolder(*store, chosen));  // no record: not an installation
    EXPECT_EQ(Value(Hive::LocalMachine, kSettingsKey, "InstallDir"), "<none>");
    WriteRecord(chosen, {"hvn"});
    EXPECT_TRUE(RecordInstallFolder(*store, chosen));
    EXPECT_EQ(Value(Hive::LocalMachine, kSettingsKey, "InstallDir"), chosen);
    EXPECT_FALSE(RecordInstallFolder(*store, chosen));  // already so
}

}  // namespace
}  // namespace hvn
