// Draws the telephone's windows in typical states and saves each as a PNG picture:
//   hvnshots OUTPUT_FOLDER
// or writes the artwork itself (button bitmaps in their up, down and disabled looks, TALK,
// the hold mark, the program and tray icons, the start-up pictures):
//   hvnshots --art OUTPUT_FOLDER
//   hvnshots --icons OUTPUT_FOLDER   (the program icon in the hicolor theme's sizes)
// Run under an X server (scripts/screenshots.sh starts one), with HVN_HOME pointing at a
// scratch folder and HVN_AUDIO=none. QT_SCALE_FACTOR=2 gives the pictures at double scale.
#include "audio/ui/TuningWizard.h"
#include "call/AdWindow.h"
#include "call/Artwork.h"
#include "call/AuxWindows.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/CallPrompt.h"
#include "call/Components.h"
#include "call/ControlIds.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextStream>
#include <QThread>

using namespace hvn;
using namespace hvn::ids;

namespace {

void Settle(int ms = 150) {
    const qint64 until = QDateTime::currentMSecsSinceEpoch() + ms;
    while (QDateTime::currentMSecsSinceEpoch() < until) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool Save(QWidget* w, const QString& folder, const QString& name) {
    Settle();
    const bool ok = w->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    QTextStream(stdout) << (ok ? "wrote " : "FAILED ") << name << ".png\n";
    return ok;
}

int WriteArt(const QString& out) {
    int failed = 0;
    auto save = [&](const QPixmap& pm, const QString& name) {
        const bool ok = pm.save(QDir(out).filePath(name + QStringLiteral(".png")));
        failed += !ok;
    };
    for (const char* caption : {"&QUIT", "&SEND", "HANG&UP", "HO&LD", "&MUTE", "&TYPE"})
        for (const char* state : {"U", "D", "X"}) {
            const QString name = QString::fromLatin1(caption) + QLatin1String(state);
            QString file = name;
            file.remove(QLatin1Char('&'));
            save(art::Bitmap(name, QSize(84, 28)), file);
        }
    for (const char* name : {"TALKU", "TALKD", "TALKTU", "TALKTD"})
        save(art::Bitmap(QString::fromLatin1(name), QSize(84, 40)), QString::fromLatin1(name));
    save(art::Bitmap(QStringLiteral("HOLDU"), QSize(20, 16)), QStringLiteral("HOLD"));
    for (int id : {128, 174, 264, 265})
        for (int px : {16, 32, 48, 128, 256})
            save(art::Icon(id).pixmap(px, px), QStringLiteral("icon%1-%2").arg(id).arg(px));
    for (int n = 1; n <= 6; ++n) save(art::StartupPicture(n), QStringLiteral("AD%1").arg(n));
    QTextStream(stdout) << (failed ? "some pictures could not be written\n" : "artwork written\n");
    return failed == 0 ? 0 : 1;
}

// The program icon in the sizes of the freedesktop hicolor theme:
// FOLDER/hicolor/<size>x<size>/apps/halvern.png.
int WriteIcons(const QString& out) {
    int failed = 0;
    for (int px : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(out).arg(px);
        QDir().mkpath(dir);
        failed += !art::Icon(128).pixmap(px, px).save(dir + QStringLiteral("/halvern.png"));
    }
    QTextStream(stdout) << (failed ? "some icons could not be written\n" : "icons written\n");
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: hvnshots OUTPUT_FOLDER | hvnshots --art OUTPUT_FOLDER\n";
        return 2;
    }
    if (QString::fromLocal8Bit(argv[1]) == QLatin1String("--art")) {
        if (argc < 3) return 2;
        const QString out = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(out);
        return WriteArt(out);
    }
    if (QString::fromLocal8Bit(argv[1]) == QLatin1String("--icons"))
        return argc < 3 ? 2 : WriteIcons(QString::fromLocal8Bit(argv[2]));
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    int failed = 0;

    {
        AdWindow ad;
        ad.show();
        failed += !Save(&ad, out, QStringLiteral("startup"));
    }

    ScriptedPrompter prompter;
    RegistryStore store(
        QDir(qEnvironmentVariable("HVN_HOME")).filePath(QStringLiteral("shots.db")));
    CPhoneDlg::Deps deps;
    deps.prompter = &prompter;
    deps.store = &store;
    deps.useTray = false;
    // Timers that never fire: the window shows its states without starting the sockets, the
    // devices or the directory client (the second start-up phase is timer 0).
    deps.makeTimers = [](ITimerClient& c) { return std::make_unique<ManualTimers>(c); };
    deps.bind = QHostAddress(QStringLiteral("127.0.0.1"));
    deps.installDir = QDir(qEnvironmentVariable("HVN_HOME")).filePath(QStringLiteral("program"));
    CPhoneDlg dlg(deps);
    InstallComponents(dlg);
    dlg.settings().quickHelp = 0;
    dlg.OnInitDialog();
    dlg.settings().name = QStringLiteral("Ann Archer");
    dlg.settings().email = QStringLiteral("ann@example.org");
    dlg.move(40, 40);
    dlg.show();
    // The speed dial list and the online state as a user sees them.
    if (auto* list = dlg.ControlAs<QListWidget>(kSpeedDialList)) {
        list->clear();
        for (const char* entry : {"call new user", "Bo Baxter, bo@example.org",
                                  "Cy Carver, cy@example.org", "Di Dalton, di@example.org"})
            list->addItem(QString::fromLatin1(entry));
    }
    if (dlg.ext.setOnline) dlg.ext.setOnline(true);
    dlg.SetStatus(QStringLiteral("Registered with the phone book"));
    failed += !Save(&dlg, out, QStringLiteral("main-idle"));

    // In a call: line 1 talks with Bo, 61 call ticks, both lights on.
    LineRecord& l = dlg.line(1);
    l.state = kStateTalking;
    l.callerName = QStringLiteral("Bo Baxter");
    dlg.setCurrentLine(1);
    if (auto* b = dlg.ControlAs<QAbstractButton>(kLine1)) {
        b->setText(l.callerName);
        b->setEnabled(true);
        b->setChecked(true);
    }
    dlg.currentTicks() = 61;
    dlg.settings().saved = 1234;
    dlg.ShowSavings();
    if (dlg.ext.updateButtons) dlg.ext.updateButtons();
    dlg.SetTxLight(1, true);
    dlg.SetRxLight(1, true);
    dlg.ShowJitterBar(QStringLiteral("||||||"));
    dlg.SetStatus(QString());
    failed += !Save(&dlg, out, QStringLiteral("main-call"));
    // Both lines talking: line 2, its lights and the CONF box show.
    for (int id : {kLine2Group, kLine2, kTx2, kRx2, kConference})
        if (QWidget* w = dlg.Control(id)) w->show();
    if (auto* b = dlg.ControlAs<QAbstractButton>(kLine2)) {
        b->setText(QStringLiteral("Cy Carver"));
        b->setEnabled(true);
    }
    failed += !Save(&dlg, out, QStringLiteral("main-conference"));
    for (int id : {kLine2Group, kLine2, kTx2, kRx2, kConference})
        if (QWidget* w = dlg.Control(id)) w->hide();

    // The helper windows.
    dlg.OnCommand(kType);
    if (auto* chat = dlg.findChild<ChatWindow*>()) {
        chat->ShowPeerText(1, "Hello Ann, can you hear me?\r\n");
        chat->ownBox()->setPlainText(QStringLiteral("Loud and clear, Bo."));
        failed += !Save(chat, out, QStringLiteral("chat"));
        chat->hide();
    }
    dlg.OnCommand(kCmdDiagnostics);
    if (auto* diag = dlg.findChild<SoundDiagnosticsWindow*>()) {
        diag->ShowMicState(true);
        diag->ShowSpeakerState(true);
        diag->SetLocalLevel(190);
        diag->SetRemoteLevel(170);
        diag->ShowDelay(42, 1);
        diag->ShowRemoteDuplex(1, 1);
        diag->SetRemoteHandsFree(150, 1);
        diag->SetRemoteSensitivity(60, 1);
        diag->SetRemoteVolume(75, 1);
        diag->ShowPacketCount(QStringLiteral("1234"), 1);
        diag->ShowPlayQueue(QStringLiteral("2"));
        diag->ShowJitter(QStringLiteral("0 / 2 3"));
        diag->ShowDuplex(true);
        failed += !Save(diag, out, QStringLiteral("diagnostics"));
        diag->hide();
    }
    dlg.OnCommand(kCmdQuickHelp);
    if (auto* help = dlg.findChild<QuickHelpWindow*>()) {
        Settle();  // the window is placed with the default text
        failed += !Save(help, out, QStringLiteral("quickhelp-placed"));
        // Then it takes the height of the text of the control under the mouse.
        help->ShowControlHelp(kSpeedDialList);
        failed += !Save(help, out, QStringLiteral("quickhelp"));
        help->hide();
    }

    // The incoming-call prompt of a second call, and the tuning wizard.
    if (CallControl* calls = CallControl::Of(dlg)) {
        LineRecord& two = dlg.line(2);
        two.state = kStateCalling;
        two.outgoing = 0;
        two.callerName = QStringLiteral("Cy Carver");
        two.callerEmail = QStringLiteral("cy@example.org");
        auto* prompt = new CallPrompt(*calls, 2, CallPrompt::kIncoming);
        prompt->Open();
        failed += !Save(prompt, out, QStringLiteral("prompt"));
        prompt->hide();
        prompt->deleteLater();
    }
    {
        TuningWizard wizard(&dlg, [](int, long long) {});
        wizard.OnInitDialog();
        wizard.show();
        failed += !Save(&wizard, out, QStringLiteral("wizard"));
    }
    {
        QString name = QStringLiteral("Ann Archer"), email = QStringLiteral("ann@example.org");
        QString password, description = QStringLiteral("Gardener in Halvern");
        int listPublic = 1;
        CPersonalInfoDlg info(&dlg, &name, &email, &password, &listPublic, &description, prompter);
        info.show();
        failed += !Save(&info, out, QStringLiteral("personal-info"));
    }
    for (int n = 1; n <= 2; ++n) dlg.line(n) = LineRecord{};
    dlg.Quit(false);
    return failed == 0 ? 0 : 1;
}
