#pragma once
// Call control: the two lines and their call state machine, the peer sockets of the window and
// everything that arrives on them.
//
//   CallControl.cpp      the line model: Dial, the direct dial by address, AnswerPhone,
//                        RefuseCall and the no-answer time-out, HangUp, SelectLine, OnTimer,
//                        UpdateButtons
//   CallConnections.cpp  the sockets: LoadServer, Connect, the accept (line 1 or a busy reply),
//                        the connect completion, the remote hang-up, ProcessPendingData and the
//                        handling of every message a line receives
//   HoldTalk.*           hold, mute, TALK and the remote audio commands
//   LinkQuality.*        the link-quality monitor
//   CallPrompt.*         the "Phone Call" window of a ringing or outgoing line
//
// Everything runs on the UI thread. A peer is never trusted: every message is checked against
// the line's state before it acts (an answer only completes a call this side placed, a caller
// ID only rings a line that was just accepted), texts are bounded by the peer library, and the
// worst a peer can do is end its own call.
#include "call/CPhoneDlg.h"
#include "contacts/SpeedDialBook.h"
#include "peer/CLineSocket.h"
#include "peer/PeerReader.h"
#include "peer/PeerSender.h"
#include "peer/PeerStream.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace hvn {

class CallPrompt;
class ICallPrivacy;
class HoldTalk;
class ISoundPlayer;
class LinkQuality;

// The conference messages (types 15 to 22) of a line, for the conference component. Until one
// is installed they are ignored. Each returns whether the line is still up.
class IConferenceMessages {
  public:
    virtual ~IConferenceMessages() = default;
    virtual bool OnConferenceCapsRequest(int line) = 0;
    virtual bool OnConferenceCapsAck(int line, const QString& capability) = 0;
    virtual bool OnConferenceRequest(int line, const ConferenceRequestMessage& m) = 0;
    virtual bool OnConferenceJoined(int line) = 0;
    virtual bool OnConferenceCallerId(int line, const CallerIdMessage& m) = 0;
    virtual bool OnConferenceAck(int line) = 0;
    virtual bool OnConferenceStart(int line) = 0;
};

class CallControl : public PhoneComponent, public ILineSocketOwner {
  public:
    // Busy connections held open at once; a further caller replaces the oldest one.
    static constexpr int kMaxBusyConnections = 8;
    // Datagrams drained per notification when no audio engine reads the voice socket.
    static constexpr int kVoiceDrainMax = 64;
    static constexpr int kNoAnswerMs = 35000;
    static constexpr int kCallTickMs = 2000;

    // `sounds`: the player for the call sounds; null takes the audio engine's (dlg.audio) or,
    // without one, a player of the shared audio backend.
    explicit CallControl(CPhoneDlg& dlg, ISoundPlayer* sounds = nullptr);
    ~CallControl() override;
    // Creates call control and plugs it into the window's extension points.
    static CallControl* Install(CPhoneDlg& dlg, ISoundPlayer* sounds = nullptr);
    // The call control installed in a window, or null.
    static CallControl* Of(CPhoneDlg& dlg);

    // ---- sockets (CallConnections.cpp) ----
    bool LoadServer();
    bool Connect(int line);
    bool ConnectConference(int line);
    CLineSocket* Listener() const { return listener_.get(); }
    CLineSocket* Voice() const { return voice_.get(); }
    int BusyConnectionCount() const { return static_cast<int>(busy_.size()); }
    // Closes and deletes the listening socket and the busy connections / the voice socket.
    void CloseControl();
    void CloseVoice();

    // ILineSocketOwner.
    void ProcessPendingData(int line) override;
    void ProcessPendingDataVoice(int error) override;
    void ProcessPendingAccept() override;
    void ProcessPendingConnect(int line, int error) override;
    void OnRemoteHangUp(int line) override;
    void OnBusyReceive(CLineSocket* busy) override;
    void OnBusyClose(CLineSocket* busy) override;
    void OnVoiceAccept() override;
    void OnVoiceClose() override;

    // Bytes of a line's connection: every message in them is handled, in order. A record of
    // an encrypted call is whole (one message as sent); other bytes are the stream's, where a
    // message cut by the end of a read waits for the rest (moreFollows: further bytes have
    // arrived already).
    enum class ReadKind { Stream, StreamMore, Whole };
    void HandleRead(int line, QByteArrayView read, ReadKind kind = ReadKind::Stream);
    // The messages of a line's read, after the walk has taken them apart. Each returns whether
    // the line is still up.
    bool OnCallerId(int line, const CallerIdMessage& m);
    bool OnAnswer(int line, const AnswerMessage& m);
    bool OnBusy(int line);
    bool OnNoAnswer(int line);
    bool OnHoldMessage(int line);
    bool OnLqmRequest(int line);
    bool OnLqmReply(int line, const LqmReply& r);
    bool OnRemoteAudio(int line, std::int32_t letter, bool up);
    bool OnChat(int line, const QByteArray& text);

    // ---- the line model (CallControl.cpp) ----
    // The selected speed-dial entry (double-click, Enter in the list).
    void Dial();
    // A call to this name and e-mail (a command, a missed-call call-back), also when they are
    // empty: only a dial without arguments takes the selected entry.
    void Dial(const QString& name, const QString& email);
    void DialByAddress();
    void AnswerPhone(int line);
    void RefuseCall(int line);
    void HangUp(int line);
    void SelectLine(int line);
    // Ids 1, 2 and 10; false for every other id (the directory, jitter and download components
    // take theirs through their own timer hooks).
    bool OnTimer(int id);
    void UpdateButtons();
    // HOLD shows whether the current line is held here.
    void ShowHoldState();
    void AddMissedCall(const QString& name, const QString& email);

    // ---- shared helpers ----
    CPhoneDlg& dlg() { return dlg_; }
    HoldTalk& holdTalk() { return *holdTalk_; }
    LinkQuality& linkQuality() { return *linkQuality_; }
    ISoundPlayer& Sounds();
    // Plays a sound of the installation folder ("ring.wav") with PlaySound flags.
    bool PlaySound(const QString& file, unsigned flags);
    CallPrompt* Prompt(int line) const;
    ISpeedDial& SpeedDial();
    void SetConference(IConferenceMessages* c) { conference_ = c; }
    // Called at the end of every UpdateButtons (the conference controls follow).
    std::function<void()> buttonsUpdated;
    // Chat text received on a talking line (the chat window).
    std::function<void(int line, const QByteArray& text)> chatReceived;

    // One message on a line's connection.
    SendResult SendOnLine(int line, const QByteArray& message);
    // The end-to-end encryption of the lines (null: every call in the clear).
    void SetPrivacy(ICallPrivacy* privacy) { privacy_ = privacy; }
    // A message box; its text goes to the log first when logging is on.
    int MessageBox(const QString& text, const QString& caption, unsigned style);
    void Log(const char* tag, const QString& text);
    void LogDetail(const char* tag, const QString& text);
    // Running full duplex: the card can, and half duplex is not forced.
    bool RunningFullDuplex();
    // Counts the calls of a line: it changes at every hang-up, so a handler that waited in a
    // message box can tell whether its call is still the one that is up.
    std::uint64_t Generation(int line) const { return generation_.at(static_cast<size_t>(line)); }

  private:
    static bool ValidLine(int line) { return line == 1 || line == 2; }
    // Dial with the given name and e-mail, or (both null) the selected entry's.
    void DialLine1(const QString* name, const QString* email);
    void OpenPrompt(int line, int mode);
    void ClosePrompt(int line);
    // The audio steps of an answered call (either side).
    void StartCallAudio(int line);
    void DrainVoice();
    void InstallHooks();

    CPhoneDlg& dlg_;
    ISoundPlayer* injectedSounds_;
    std::unique_ptr<ISoundPlayer> ownSounds_;
    std::unique_ptr<SpeedDialBook> ownSpeedDial_;  // when no other list is installed
    std::unique_ptr<HoldTalk> holdTalk_;
    std::unique_ptr<LinkQuality> linkQuality_;
    IConferenceMessages* conference_ = nullptr;
    ICallPrivacy* privacy_ = nullptr;

    std::unique_ptr<CLineSocket> listener_;
    std::unique_ptr<CLineSocket> voice_;
    struct BusyConnection {
        std::unique_ptr<CLineSocket> socket;
        bool recorded = false;  // its caller ID is in the missed-call list
    };
    std::vector<BusyConnection> busy_;
    std::array<std::uint64_t, 3> generation_{};
    // Each line's control stream, and the call and connection it belongs to.
    struct LineStream {
        PeerStream stream;
        std::uint64_t generation = 0;
        const CLineSocket* connection = nullptr;
    };
    std::array<LineStream, 3> streams_;
};

}  // namespace hvn
