#pragma once
// The conference of two lines. The initiator asks both parties whether they can take part,
// then asks its line-1 party (the joiner) to call its line-2 party (the third party) directly;
// once that call is up all three telephones mark both lines as in conference (state 7) and send
// their voice to both. Messages 15 to 22 on the lines' control connections:
//
//   initiator -> both   15 capabilities?        both -> initiator  16 "%d%d%d"
//   initiator -> line 1 17 "e-mail;name;address" of line 2
//   joiner -> third     20 conference caller ID  third -> joiner    21 " "
//   joiner -> initiator 18 " "                   initiator -> both  22 " "
//
// The CONF box (1137), line 2 (1071) and its group box (1088) show while both lines have calls.
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"

#include <array>

namespace hvn {

class AuxWindows;

class Conference : public PhoneComponent, public IConferenceMessages {
  public:
    static constexpr int kAfterHoldMs = 200;
    Conference(CPhoneDlg& dlg, CallControl& calls, AuxWindows* aux);
    ~Conference() override;
    static Conference* Install(CPhoneDlg& dlg, AuxWindows* aux);

    // The CONF box was clicked; only ticking it starts the set-up.
    void OnConference(bool ticked);
    // The CONF box and line 2 follow the lines' states.
    void UpdateControls();

    bool OnConferenceCapsRequest(int line) override;
    bool OnConferenceCapsAck(int line, const QString& capability) override;
    bool OnConferenceRequest(int line, const ConferenceRequestMessage& m) override;
    bool OnConferenceJoined(int line) override;
    bool OnConferenceCallerId(int line, const CallerIdMessage& m) override;
    bool OnConferenceAck(int line) override;
    bool OnConferenceStart(int line) override;

  private:
    // A failure: logged, the sticky notice closed, the text in a box.
    void Fail(const QString& text);
    void CloseNotice();
    // Held lines off hold, both lines in conference, both names on the line buttons.
    // Returns the lines taken off hold.
    std::array<bool, 3> EnterConference();

    CPhoneDlg& dlg_;
    CallControl& calls_;
    AuxWindows* aux_;
};

}  // namespace hvn
