#pragma once
// The main phone window: owner of the lines, the peer sockets, the audio objects, the clients
// and every auxiliary window. Each concern's logic lives in a component of its own; the window
// wires them together and is the view they paint on.
#include "audio/IAudioControl.h"
#include "peer/LineRecord.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QDialog>
#include <QHostAddress>
#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QLabel;
class QKeyEvent;

namespace hvn {

class RegistryStore;
class ISpeedDial;
class QtPrompter;
class SettingsStore;

// A part of the telephone the window owns and deletes with itself, after Quit's teardown.
class PhoneComponent {
  public:
    virtual ~PhoneComponent() = default;
};

class CPhoneDlg : public QDialog, public IMessageHandler, public ITimerClient, public IAudioHost {
    Q_OBJECT
  public:
    // What the window needs of the outside world; every field has a real default.
    struct Deps {
        IPrompter* prompter = nullptr;   // default: Qt message boxes
        RegistryStore* store = nullptr;  // default: RegistryStore::Default()
        std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers;  // default: QtTimers
        QHostAddress bind;   // default: Paths::BindAddress()
        QString installDir;  // default: from the settings store
        bool useTray = true;
        // Called when the main window has ended (the quit message).
        std::function<void()> onEnded;
    };

    // Where the components of the telephone plug in. Each is called at its place in the
    // start-up, command, message, timer and shutdown order; an empty one is skipped, as an
    // object that was never created is.
    struct Extensions {
        std::function<QString()> mixerReport;    // the DUMPMIXERTYPE line
        std::function<QString()> browserReport;  // the GETBROWSERVERSION line (empty: none)
        std::function<void()> createAuxWindows;  // chat, message and diagnostics windows
        std::function<void()> registerUrlProtocol;
        std::function<void(bool show)> createQuickHelp;
        std::function<bool()> loadServer;        // listening and voice sockets
        std::function<void()> initWave;          // audio devices
        std::function<void()> startCompression;  // the codec
        std::function<bool()> doInstall;         // first-run installation
        std::function<void()> changePersonalInfo;
        std::function<void()> startClients;       // the download client
        std::function<void()> startRegistration;  // the directory client
        std::function<void()> replaceUpdater;
        std::function<bool(bool firstLoad)> loadNames;  // the names file
        std::function<void()> saveNames;
        std::function<void(const QString& name, const QString& email)> dial;
        std::function<void(int line)> hangUp;
        // Call control's entry points for the other components (filled by call control).
        std::function<bool(int line)> connect;            // Connect: the directory found the peer
        std::function<bool(int line)> connectConference;  // ConnectConference
        // A direct connection of a placed call failed: true when another transport takes the
        // call over (the line stays as it is), false for the usual unable-to-connect question.
        std::function<bool(int line, int error)> connectFailed;
        std::function<void(const QString& name, const QString& email)> addMissedCall;
        std::function<void()> updateButtons;  // UpdateButtons
        // What call control asks of the others (empty = that step is skipped).
        std::function<bool(int line, const QString& email)> dirLookup;  // false: not sent
        std::function<void(int line)> stopLookup;
        // One further request to the directory server while registered; false when not sent.
        std::function<bool(char command, const QString& payload)> dirSend;
        std::function<void(int line)> lineEnded;        // the chat window clears its boxes
        std::function<void(int line)> showLinkQuality;  // diagnostics: the line's LQM figures
        // How a line's call travels in plain words ("through the router", "relayed"); empty:
        // directly, as every call of a telephone without ICE.
        std::function<QString(int line)> connectionKind;
        std::function<void(const QString& text)> announce;  // the message window
        std::function<void(const QString& text)> notify;    // the message window's Notify
        // One step of the background download (timer 400): mode 1 outside calls (1024-byte
        // pieces), 2 in the pauses of a call (256-byte pieces).
        std::function<void(int mode)> downloadStep;
        // The update offer after a directory reply (true: an update was accepted).
        std::function<bool()> offerUpdate;
        std::function<void()> stopRegistration;                 // the directory client stops
        std::function<void(bool on)> setOnline;                 // SetOnline: the online state
        std::function<void(const QString& page)> startBrowser;  // a page of the maker's site
        // A remote audio command changed a level: 0 threshold, 1 microphone gain, 2 speaker.
        std::function<void(int which, int value)> remoteLevel;
        // Commands, messages, timers and keys, offered to each handler in turn before the
        // window's own handling; a handler returns true when it took the event.
        std::vector<std::function<bool(int id)>> commandHooks;
        std::vector<std::function<bool(const WindowMessage& msg)>> messageHooks;
        std::vector<std::function<bool(int id)>> timerHooks;
        std::vector<std::function<bool(QKeyEvent* e, bool press)>> keyHooks;
        // The start-up has read the settings and set the original's check marks: the others'
        // options follow them.
        std::vector<std::function<void()>> settingsRead;
        // Quit's teardown steps, each under its log text; Quit runs them in its fixed order:
        // "Closing Control", "Closing Voice", "Deleting Compressor", "Deleting Download",
        // "Deleting Answer Dialogs", (tray removed), "Deleting Quick Help", "Deleting Chat
        // Dialog", "Deleting Diagnostics Dialog", (settings and names saved), "Freeing Names".
        std::vector<std::pair<QString, std::function<void()>>> teardown;
        // Chat, diagnostics and quick help: visible?, hide all, show those that were.
        std::function<std::array<bool, 3>()> auxVisibility;
        std::function<void()> hideAux;
        std::function<void(std::array<bool, 3>)> showAux;
    };
    Extensions ext;
    // The audio engine, when one is installed.
    IAudioControl* audio = nullptr;
    // The speed dial list call control asks (contacts/ISpeedDial.h); null: call control's own.
    ISpeedDial* speedDial = nullptr;

    // Takes ownership of a component; components are deleted in reverse order of adding.
    template <class T>
    T* AddComponent(std::unique_ptr<T> c) {
        T* raw = c.get();
        components_.push_back(std::move(c));
        return raw;
    }

    CPhoneDlg();
    explicit CPhoneDlg(Deps deps);
    ~CPhoneDlg() override;

    // Runs the window modally: first phase now, the event loop until Quit ends it.
    int DoModal();

    // Start-up, first phase (while the dialog is created) and second phase (timer 0).
    bool OnInitDialog();
    void Initialize();
    // Asks (when a call is up and `ask`), hangs up, tears everything down in a fixed order, saves
    // and ends. False when the user chose to go on.
    bool Quit(bool ask = true);

    // Commands: from PendingCommand (fromStart) or the hand-off file.
    void RunCommand(bool fromStart);
    void Dial(const QString& name, const QString& email);

    void StartDebug(int level);
    void StopDebug();

    // Menu commands, buttons and the keys the window handles.
    void OnCommand(int id);

    void OnWindowMessage(const WindowMessage& msg) override;
    void OnTimer(int id) override;

    // The view.
    void SetStatus(const QString& text) override;
    QString Status() const;
    QWidget* Control(int id) const;
    QAction* MenuAction(int id) const;
    template <class T>
    T* ControlAs(int id) const {
        return qobject_cast<T*>(Control(id));
    }

    MessagePort& port() { return *port_; }
    ITimers& timers() { return *timers_; }
    IPrompter& prompter() { return *prompter_; }
    PhoneSettings& settings() { return settings_; }
    SettingsStore& settingsStore() { return *settingsStore_; }
    DebugState& debug() { return debug_; }
    LineRecord& line(int n) { return lines_.at(static_cast<size_t>(n)); }
    const QString& installDir() const { return installDir_; }
    // The local address every socket of this telephone binds to.
    QHostAddress bindAddress() const;
    int timerGate() const { return timerGate_; }
    bool ended() const { return ended_; }
    bool startupCommandWaits() const { return startupCommandWaits_; }
    std::array<std::uint8_t, 3>& availableVersion() { return availableVersion_; }
    int currentLine() const { return currentLine_; }
    void setCurrentLine(int line) { currentLine_ = line; }
    int& handsFree() { return handsFree_; }
    int& doNotDisturb() { return doNotDisturb_; }
    int& talkHeld() { return talkHeld_; }
    // The second start-up phase (Initialize) has run: sockets, audio and directory are up.
    bool initialized() const { return initialized_; }
    int& online() { return online_; }
    int& currentTicks() { return currentTicks_; }
    int voiceBufferSize() const { return voiceBufferSize_; }
    // The prompt window of a line (owned by call control), null when none.
    QPointer<QWidget>& prompt(int line) { return prompts_.at(static_cast<size_t>(line)); }
    void setVoiceSocket(AsyncSocket* s) { voiceSocket_ = s; }
    void ShowSavings();
    void UpdateTrayIcon(int op);
    static constexpr int kTrayAdd = 0;
    static constexpr int kTrayModify = 1;
    static constexpr int kTrayDelete = 2;

    // IAudioHost.
    std::array<LineRecord, 3>& Lines() override { return lines_; }
    AsyncSocket* VoiceSocket() override { return voiceSocket_; }
    PhoneSettings& Settings() override { return settings_; }
    DebugState& Debug() override { return debug_; }
    ITimers& Timers() override { return *timers_; }
    IPrompter& Prompter() override { return *prompter_; }
    bool HandsFree() const override { return handsFree_ != 0; }
    int CurrentLine() const override { return currentLine_; }
    bool TalkHeld() const override { return talkHeld_ != 0; }
    void SetTxLight(int line, bool on) override;
    void SetRxLight(int line, bool on) override;
    void ShowJitterBar(const QString& text) override;
    void SetMenuCheck(int command, bool checked) override;
    QString InstallDir() override { return installDir_; }

    // Settings: the full read happens at every speed-dial load; SaveSettings writes everything.
    bool LoadSpeedDial(bool firstLoad);
    bool SaveSpeedDial();
    bool SaveSettings();

    // Hiding to the tray and coming back.
    void HideToTray();
    void RestoreFromTray(bool clearForegroundLock);
    bool hiddenToTray() const { return hiddenToTray_; }

    // The About box (dialog 100) with the available version.
    void ShowAbout();

  protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void BuildControls();
    void BuildMenu();
    void AddControl(int id, QWidget* w, int x, int y, int width, int height, bool visible);
    void ForceForeground(QWidget* w);
    void SetLight(std::array<bool, 3>& lights, int& anyOn, int line, bool on, int id1, int id2);
    bool OnKeyRelease(int key, Qt::KeyboardModifiers mods);

    // Steps that belong to other components, called at their place in the start-up and
    // shutdown order.
    bool InitWinsock();
    bool LoadServer();
    void InitWave();
    void StartCompression();
    bool DoInstall();
    void DumpMixerType();

    Deps deps_;
    std::unique_ptr<QtPrompter> ownPrompter_;
    IPrompter* prompter_ = nullptr;
    RegistryStore* store_ = nullptr;
    std::unique_ptr<SettingsStore> settingsStore_;
    std::unique_ptr<MessagePort> port_;
    std::unique_ptr<ITimers> timers_;

    PhoneSettings settings_;
    DebugState debug_;
    QString installDir_;
    std::array<LineRecord, 3> lines_{};
    std::array<QPointer<QWidget>, 3> prompts_{};
    std::array<std::uint8_t, 3> availableVersion_{0, 0, 0};

    int timerGate_ = 10;
    int online_ = 0;
    int currentLine_ = 0;
    int voiceBufferSize_ = 960;
    int handsFree_ = 1;
    int doNotDisturb_ = 0;
    int talkHeld_ = 0;
    int txLight_ = 0;
    int rxLight_ = 0;
    int currentTicks_ = 0;
    bool chatShown_ = false, diagShown_ = false, quickHelpShown_ = false;
    bool startupCommandWaits_ = false;
    bool hiddenToTray_ = false;
    bool ended_ = false;
    bool initialized_ = false;
    bool quitting_ = false;

    std::map<int, QWidget*> controls_;
    std::map<int, QAction*> actions_;
    QMenuBar* menuBar_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    AsyncSocket* voiceSocket_ = nullptr;
    std::array<bool, 3> txLights_{}, rxLights_{};
    std::vector<std::unique_ptr<PhoneComponent>> components_;
};

}  // namespace hvn
