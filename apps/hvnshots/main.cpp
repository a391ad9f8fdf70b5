// Draws the telephone's windows in typical states and saves each as a PNG picture:
//   hvnshots OUTPUT_FOLDER
// or writes the artwork itself (button bitmaps in their up, down and disabled looks, TALK,
// the hold mark, the program and tray icons, the start-up pictures):
//   hvnshots --art OUTPUT_FOLDER
//   hvnshots --icons OUTPUT_FOLDER   (the program icon in the hicolor theme's sizes)
// Run under an X server (scripts/screenshots.sh starts one), with HVN_HOME pointing at a
// scratch folder and HVN_AUDIO=none. QT_SCALE_FACTOR=2 gives the pictures at double scale.
//
// The pictures show real states: three whole telephones in this process on loopback addresses
// of its own (127.x.y.1..3), the speed dial list read from a names file, presence and the
// online state from directory replies, calls placed by address and answered, a conference
// started with CONF, and every dialog opened by the command a user gives. Each picture is
// reported with what its window showed ("wrote main-idle.png | list: ... | status: ...").
#include "audio/ui/SoundDevicesDlg.h"
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "audio/ui/TuningWizard.h"
#include "call/AdWindow.h"
#include "call/Artwork.h"
#include "call/AuxWindows.h"
#include "call/CNewNameDlg.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/CallPrompt.h"
#include "call/Components.h"
#include "call/ControlIds.h"
#include "call/QuickHelpWindow.h"
#include "contacts/CSpeedDialDlg.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "peer/ui/ChatWindow.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "shell/ui/CAboutBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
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

bool Save(QWidget* w, const QString& folder, const QString& name, const QString& what = {}) {
    Settle();
    const bool ok = w->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    QTextStream(stdout) << (ok ? "wrote " : "FAILED ") << name << ".png" << what << "\n";
    return ok;
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Loopback addresses of this process (port 7770 is fixed; other programs may use some).
QString Address(int n) {
    const qint64 pid = QCoreApplication::applicationPid();
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250 + 1).arg(n);
}

// One whole telephone of this process: its own settings store, installation folder, address.
struct Phone {
    ScriptedPrompter prompter;
    std::unique_ptr<RegistryStore> store;
    std::unique_ptr<CPhoneDlg> dlg;
    std::vector<ManualTimers*> timers;

    Phone(const QString& tag, const QString& name, const QString& email, int address,
          const QByteArray& names) {
        const QString home = qEnvironmentVariable("HVN_HOME");
        store = std::make_unique<RegistryStore>(QDir(home).filePath(tag + QStringLiteral(".db")));
        CPhoneDlg::Deps deps;
        deps.prompter = &prompter;
        deps.store = store.get();
        deps.useTray = false;
        // Timers fire when the pictures need them: the start-up phase and the call ticks.
        deps.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers.push_back(t.get());
            return t;
        };
        deps.bind = QHostAddress(Address(address));
        deps.installDir = QDir(home).filePath(tag);
        QDir().mkpath(deps.installDir);
        QFile f(QDir(deps.installDir).filePath(QStringLiteral("hvn.lst")));
        if (f.open(QIODevice::WriteOnly)) f.write(names);
        f.close();
        dlg = std::make_unique<CPhoneDlg>(deps);
        InstallComponents(*dlg);
        dlg->settings().quickHelp = 0;
        dlg->OnInitDialog();
        PhoneSettings& s = dlg->settings();
        s.name = name;
        s.email = email;
        s.pw = QStringLiteral("pw");
        s.install = QStringLiteral("0");
        s.micGain = 20000;
        s.speakerVolume = 40000;
        s.handsFreeLevel = 150;
        s.dirServer = Address(9);  // no directory there: its replies come from this program
        timers.front()->Fire(kTimerStartup);
    }
    ~Phone() {
        if (dlg && !dlg->ended()) dlg->Quit(false);
    }
    CallControl* calls() { return CallControl::Of(*dlg); }
    // A datagram of the directory, as the directory client hands it over.
    void Directory(const QString& text) {
        dlg->port().Post(kWmDirReply, static_cast<std::uintptr_t>(text.size()), 0, text.toUtf8());
        dlg->port().DeliverPosted();
        Settle(50);
    }
    // Ctrl+Shift+8 with `address` typed into the dialog and OK.
    void CallByAddress(const QString& address) {
        prompter.QueueDialog([address](IModalDialog& d) {
            auto& box = dynamic_cast<CNewNameDlg&>(d);
            box.nameEdit()->setText(address);
            box.OnOK();
            return box.dialogResult();
        });
        dlg->port().Post(kWmDialKey, 56);
        dlg->port().DeliverPosted();
    }
    // What the main window shows, for the report of its picture.
    QString Shows() {
        QStringList list;
        if (auto* l = dlg->ControlAs<QListWidget>(kSpeedDialList))
            for (int i = 0; i < l->count(); ++i) list << l->item(i)->text();
        auto text = [this](int id) {
            if (auto* l = dlg->ControlAs<QLabel>(id)) return l->text();
            if (auto* b = dlg->ControlAs<QAbstractButton>(id)) return b->text();
            return QString();
        };
        QString out = QStringLiteral(" | list: %1 | status: %2 | online: %3 | line 1: %4 (%5)")
                          .arg(list.join(QStringLiteral(", ")), text(kStatusLine),
                               text(kOnlineText), text(kLine1))
                          .arg(dlg->line(1).state);
        if (dlg->Control(kLine2)->isVisible())
            out += QStringLiteral(" | line 2: %1 (%2)").arg(text(kLine2)).arg(dlg->line(2).state);
        return out;
    }
};

// Runs `show` on the next modal dialog the telephone opens (instead of its own event loop),
// then ends it as cancelled.
template <class D>
void OnNextDialog(Phone& p, std::function<void(D&)> show) {
    p.prompter.QueueDialog([show](IModalDialog& d) {
        if (auto* box = dynamic_cast<D*>(&d)) show(*box);
        return IDCANCEL;
    });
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

    // Ann's telephone, with three people on her list; Bo's and Cy's, who call her.
    Phone ann(QStringLiteral("ann"), QStringLiteral("Ann Archer"),
              QStringLiteral("ann@example.org"), 1,
              "Bo Baxter,bo@example.org\nCy Carver,cy@example.org\nDi Dalton,di@example.org\n");
    Phone bo(QStringLiteral("bo"), QStringLiteral("Bo Baxter"), QStringLiteral("bo@example.org"), 2,
             "Ann Archer,ann@example.org\n");
    Phone cy(QStringLiteral("cy"), QStringLiteral("Cy Carver"), QStringLiteral("cy@example.org"), 3,
             "Ann Archer,ann@example.org\n");
    CPhoneDlg& dlg = *ann.dlg;
    dlg.move(40, 40);
    dlg.show();
    // The directory accepts the registration; Bo and Cy are online, Di is not.
    ann.Directory(QStringLiteral("r0;1.1.2;0;"));
    ann.Directory(QStringLiteral("nbo@example.org;Bo Baxter;%1;7770;1;0;T1").arg(Address(2)));
    ann.Directory(QStringLiteral("ncy@example.org;Cy Carver;%1;7770;1;0;T2").arg(Address(3)));
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == QLatin1String("Message From Halvern")) w->hide();
    failed += !Save(&dlg, out, QStringLiteral("main-idle"), ann.Shows());

    // Bo calls Ann by address; her prompt rings; she answers.
    bo.CallByAddress(Address(1));
    if (!WaitFor([&] { return ann.calls()->Prompt(1) != nullptr; })) {
        QTextStream(stdout) << "FAILED the call from Bo did not ring\n";
        return 1;
    }
    if (auto* prompt = ann.calls()->Prompt(1)) {
        failed += !Save(prompt, out, QStringLiteral("prompt"));
        prompt->OnYes();
    }
    WaitFor([&] { return bo.dlg->line(1).state == kStateTalking; });
    // Two minutes and two seconds of talk (61 call ticks of 2 s).
    for (int i = 0; i < 61; ++i) {
        ann.timers.front()->Fire(kTimerCallTick);
        Settle(5);
    }
    failed += !Save(&dlg, out, QStringLiteral("main-call"), ann.Shows());

    // The chat: Bo types, Ann's window opens with his text.
    bo.dlg->OnCommand(kType);
    if (auto* chat = bo.dlg->findChild<ChatWindow*>()) {
        chat->ownBox()->setFocus();
        for (QChar c : QStringLiteral("Hello Ann, can you hear me?"))
            chat->ownBox()->insertPlainText(QString(c));
        bo.dlg->port().DeliverPosted();
    }
    if (auto* chat = dlg.findChild<ChatWindow*>()) {
        WaitFor([&] { return !chat->lineBox(1)->toPlainText().isEmpty() && chat->isVisible(); });
        Settle(300);
        chat->ownBox()->setPlainText(QStringLiteral("Loud and clear, Bo."));
        failed += !Save(chat, out, QStringLiteral("chat"));
        dlg.OnCommand(kType);
    }

    // Cy calls too: line 2 rings beside the call; Ann answers (Bo waits on hold).
    cy.CallByAddress(Address(1));
    if (WaitFor([&] { return ann.calls()->Prompt(2) != nullptr; })) {
        ann.calls()->Prompt(2)->OnYes();
        WaitFor([&] { return cy.dlg->line(1).state == kStateTalking; });
        Settle(200);
        failed += !Save(&dlg, out, QStringLiteral("main-two-lines"), ann.Shows());
        // CONF joins the three.
        if (auto* conf = dlg.ControlAs<QCheckBox>(kConference)) conf->click();
        WaitFor([&] {
            return (dlg.line(1).state & 0xf) == kStateConference &&
                   (dlg.line(2).state & 0xf) == kStateConference;
        });
        Settle(300);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowTitle() == QLatin1String("Message From Halvern")) w->hide();
        failed += !Save(&dlg, out, QStringLiteral("main-conference"), ann.Shows());
    } else {
        QTextStream(stdout) << "FAILED the call from Cy did not ring\n";
        ++failed;
    }

    // The helper windows, opened from the menu.
    dlg.OnCommand(kCmdDiagnostics);
    if (auto* diag = dlg.findChild<SoundDiagnosticsWindow*>()) {
        ann.timers.front()->Fire(kTimerCallTick);  // the link-quality figures
        WaitFor([&] { return dlg.line(1).lqmCounter == 0; }, 3000);
        Settle(100);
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
        dlg.OnCommand(kCmdQuickHelp);
    }
    for (int n = 1; n <= 2; ++n)
        if (dlg.line(n).state != kStateIdle) ann.calls()->HangUp(n);
    WaitFor(
        [&] { return bo.dlg->line(1).state == kStateIdle && cy.dlg->line(1).state == kStateIdle; });
    Settle(200);

    // The dialogs, each opened by its command.
    OnNextDialog<TuningWizard>(ann, [&](TuningWizard& w) {
        w.OnInitDialog();
        w.show();
        failed += !Save(&w, out, QStringLiteral("wizard"));
    });
    dlg.OnCommand(kCmdTuneAudio);
    OnNextDialog<CPersonalInfoDlg>(ann, [&](CPersonalInfoDlg& d) {
        d.show();
        failed += !Save(&d, out, QStringLiteral("personal-info"));
    });
    dlg.OnCommand(kCmdPersonalInfo);
    OnNextDialog<CSpeedDialDlg>(ann, [&](CSpeedDialDlg& d) {
        d.show();
        failed += !Save(&d, out, QStringLiteral("speed-dial-editor"));
    });
    dlg.OnCommand(kEditSpeedDial);
    OnNextDialog<CNewNameDlg>(ann, [&](CNewNameDlg& d) {
        d.show();
        failed += !Save(&d, out, QStringLiteral("new-name"));
    });
    dlg.OnCommand(kSend);
    OnNextDialog<CNewNameDlg>(ann, [&](CNewNameDlg& d) {
        d.show();
        failed += !Save(&d, out, QStringLiteral("call-by-address"));
    });
    dlg.port().Post(kWmDialKey, 56);
    dlg.port().DeliverPosted();
    OnNextDialog<CAboutBox>(ann, [&](CAboutBox& d) {
        d.show();
        failed += !Save(&d, out, QStringLiteral("about"));
    });
    dlg.OnCommand(kCmdAbout);
    dlg.OnCommand(kCmdSoundDevices);
    if (auto* devices = dlg.findChild<SoundDevicesDlg*>()) {
        failed += !Save(devices, out, QStringLiteral("sound-devices"));
        devices->reject();
    } else {
        QTextStream(stdout) << "FAILED no Sound Devices dialog\n";
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}
