/*
 * Turns a numeric identifier into a fixed English help text. The single function searches a
 * constant table that is built in memory on the first call and stays until the program ends, so
 * calls can come in any order and share nothing that changes. Window controls (four-digit numbers)
 * and menu entries (numbers from 22771 to 22815) lie in one table, so a number can stand for one
 * thing only. The caller does not say which kind it asks for, and gets an empty string when the
 * number has no entry.
 */
#include "call/HelpTexts.h"

#include <map>

namespace hvn {

// Makes a new QString at each call, so the caller may keep or change the result without touching
// the table. An unknown number is an ordinary case, neither logged nor treated as an error: 1072
// gives the speed dial text, while 1000 has no entry and gives a null QString, for which isEmpty()
// is true. Callers can therefore pass the identifier of whatever control or menu entry they have
// without checking it first. The first call may come from any thread, since C++ guards the
// construction of a local static, and later calls only read.
QString HelpText(int id) {
    // The keys are written as bare numbers, so giving a control or menu entry another number means
    // changing its key here too; the compiler does not notice a mismatch and the lookup just comes
    // back empty. Entries may stand in any order because the map sorts them. A key listed twice
    // compiles, but the map keeps one entry for it, so change the existing text instead of adding
    // a second. Adjacent literals join with nothing between them, hence the space before a closing
    // quote: "Halvern, a " and "brief" become "Halvern, a brief". The \n\n pairs separate
    // paragraphs.
    static const std::map<int, const char*> texts = {
        {1083,
         "This is the quick help window.  As you move the mouse over various parts of Halvern, a "
         "brief explanation will be displayed here.\n\nTo get started using Halvern, double-click "
         "on \"call new user\"."},
        {1072,
         "This is the speed dial list.\n\nTo place a call, Double click on a name.\n\nIf there are "
         "dots next to a name, it indicates that that person is online."},
        {1067,
         "Click this button to edit the list of names on your \"Speed Dial\" list.\n\nYou can fix "
         "a mis-spelling or delete names."},
        {1085,
         "This is the CallerID list.  It shows a list of any calls you have recieved, but didn't "
         "answer.\n\nTo call a person back simply select that entry.\n\nTo clear the list, select "
         "\"Clear all Callers\""},
        {1035, "This window shows status messages."},
        {1037,
         "This window indicates whether or not you are currently online with the network phone "
         "book.\n\nIf the message displayed reads \"Receiving Upate (%)\", this indicates that a "
         "new version is available, and is being retrieved for you."},
        {1070,
         "This is Line 1.  Status information about this line is shown here.  \n\nIf you or your "
         "party are on hold, it will be shown here.\n\nThe Tx and Rx lights will come on whenever "
         "your voice is being transmitted to the other party, or when their voice is being "
         "received by you."},
        {1071,
         "This is Line 2.  Status information about this line is shown here.  \n\nIf you or your "
         "party are on hold, it will be shown here.\n\nThe Tx and Rx lights will come on whenever "
         "your voice is being transmitted to the other party, or when their voice is being "
         "received by you."},
        {1041,
         "This is a graphical representation of how much Internet delay HVN is compensating for.  "
         "The more the bar increases in size from left to right, the more HVN is "
         "compensating.\n\nThe compensation ensures that the incoming voice packets are played out "
         "in a single stream.  Without compensation, the voice would sound choppy."},
        {1106,
         "This section allows you to tune how sensitive your microphone is, or how well it picks "
         "up your voice.  If the other party can barely hear you, you might try turning this up."},
        {1009, "Press this button to quit Halvern."},
        {1015, "Press this button to send Halvern to a friend."},
        {1004, "Press this button to hangup the current call."},
        {1073, "Press this button to talk to your party without them interrupting you."},
        {1012, "Press this button to mute your microphone."},
        {1008, "Press this button to put your party on hold."},
        {1087,
         "This shows how much long distance savings you are experiencing.  It is based on $.10 per "
         "minute, the standard discounted non-international discount rate.\n\nBecause Halvern "
         "doesn't charge for talk time, you truly are experiencing savings by using this product."},
        {1116,
         "If there is a \"D\" visible here, then the program is in debug mode.  In debug mode the "
         "file \"hvn.log\" contains debugging information which may be helpful to troubleshooting "
         "problems.\n\nPress CTRL-SHIFT-D to toggle debug mode on and off."},
        {1110,
         "This section allows you to set how loud the other party's voice comes across your "
         "speaker.  If this is set too high, your microphone might pick up the sound from the "
         "speaker, and play it back to the other party."},
        {1016,
         "Press this button to show the \"type\" window where you can type to the party you are "
         "talking to."},
        {1049,
         "This is the \"Hands Free\" level.  If the VU (Blue gauge right next door) doesn't go "
         "above this level, your voice will not be sent.\n\nYou can adjust this slider with your "
         "mouse or by pressing the 'h' key to lower it and the 'H' key to raise it."},
        {1023,
         "This gauge shows how loud you are, and how well your microphone is picking up your "
         "voice."},
        {1053,
         "This setting allows you to adjust how sensitive your microphone is. (How well it picks "
         "up your voice).\n\nYou can adjust this slider with your mouse or by pressing the 'm' key "
         "to lower it and the 'M' key to raise it."},
        {1026,
         "This gauge shows how loud the other party's voice is (before it is played on your "
         "speaker).  "},
        {1051,
         "This control lets you change how loud the sound is played on your speaker.\n\nYou can "
         "adjust this slider with your mouse or by pressing the 's' key to lower it and the 'S' "
         "key to raise it."},
        {1101,
         "This box shows information settings of the other party and how much time it takes for "
         "data to go back and forth."},
        {1103,
         "Hands Free allows you to talk without pushing the talk button (AKA Voice Activation). It "
         "saves bandwidth by not transmitting data during periods of silence."},
        {22788, "Select this to quit Halvern."},
        {22797,
         "Select this to temporarily stop (or resume) using Halvern.\n\nThis will stop sending "
         "messages to the Phone Book Server.\n\nSelect this when you want to disconnect from the "
         "Internet and dont want HVN to keep sending packets to the Phone Book Server."},
        {22772,
         "Select \"Hands Free\" to automatically detect when you are talking and when you are "
         "not.\n\nThis is done so that when you are not talking, background noise will not be sent "
         "to the other party."},
        {22783,
         "Select this to display the \"Quick Help\" window.\n\nThis is the quick help window.  As "
         "you move the mouse over various parts of Halvern, a brief explanation will be displayed "
         "here.\n\nTo get started using Halvern, double-click on \"call new user\"."},
        {22780,
         "Select this to start the Audio Tune Wizard.\n\nIt will help you to tune your volume, "
         "your microphone sensitivity and your \"Hands Free\" level."},
        {22786,
         "Select this to show the \"Sound Diagnostics\" Window.\n\nThis window will give you a "
         "view into what your sound system is doing (ie. playing sound, recording sound, levels, "
         "etc) as well as the settings of the other party's sound system."},
        {22789, "Select this to change your name, email or password."},
        {22800, "Select this to force your sound card to operate in Half Duplex mode."},
        {22799, "Enable this to tunr on Visually Impaired Accessibility features."},
        {22792,
         "Select this to go to our Customer Support Web Page.\n\nNOTE: This will start your "
         "Internet Browser."},
        {22771,
         "Select this to bring up the \"About\" Window.\n\nThis will show you the current version "
         "of Halvern."},
        {22793,
         "Select this option to go to our Getting Started web page.\n\nNOTE: This will start your "
         "default browser."},
        {22795,
         "Select this to send a bug report to us.\n\nNOTE: This will take you to our website to "
         "post the message."},
        {22775, "Select this to bring up more menu choices."},
        {22777,
         "Select this to bring up more menu choices that allow you to configure various options."},
        {22779, "Select this to bring up more menu choices that offer help."},
        {22782,
         "Select this to bring up more menu choices that allow you to select various levels of "
         "choppines compensation."},
        {22781,
         "Select this option to turn on Jitter Compensation.  The program will automatically "
         "adjust for Internet Delays.\n\nJitter is small delays caused by the Internet that place "
         "really small breaks in the voice."},
        {22774,
         "Select this option to turn Jitter Compensation to 100ms.  The voice will be delayed for "
         "that long before it is played.\n\nJitter is small delays caused by the Internet that "
         "place really small breaks in the voice."},
        {22776,
         "Select this option to turn Jitter Compensation to 250ms.  The voice will be delayed for "
         "that long before it is played.\n\nJitter is small delays caused by the Internet that "
         "place really small breaks in the voice."},
        {22778,
         "Select this option to turn Jitter Compensation to 500ms.  The voice will be delayed for "
         "that long before it is played.\n\nJitter is small delays caused by the Internet that "
         "place really small breaks in the voice."},
        {22785,
         "Select this option to turn Jitter Compensation to 1sec.  The voice will be delayed for "
         "that long before it is played.\n\nJitter is small delays caused by the Internet that "
         "place really small breaks in the voice."},
        {22787,
         "Select this to bring up more menu choices that allow you to configure your Public Phone "
         "Book options."},
        {22801,
         "This brings up a dialog box where you can change your personal information, including "
         "whether or not you are on the \"public\" phone directory."},
        {22810,
         "Select this to fill the gaps of voice packets lost on the way.  A lost piece of the "
         "other party's voice is replaced by a copy of what was heard just before, instead of a "
         "click or a silence."},
        {22811,
         "Select this to remove the echo of your speaker from your microphone, so that the other "
         "party does not hear their own voice come back."},
        {22812,
         "Select this to lower the steady background noise of your microphone (a fan, a hiss) "
         "before your voice is sent."},
        {22813,
         "Select this option to let the program choose the jitter compensation by itself.  It "
         "keeps the delay as low as the Internet allows and raises it only when the voice "
         "arrives unevenly.\n\nJitter is small delays caused by the Internet that place really "
         "small breaks in the voice."},
        {22815,
         "Select this to speak in wideband voice with other telephones of this version: your "
         "voice sounds clearer and arrives sooner.  Calls with older telephones are not "
         "changed.  Takes effect from the next call."},
        {22814,
         "Select this to choose the microphone and the speaker that Halvern uses, when your "
         "computer has more than one sound device."},
        {22802,
         "Select this to view our public phone book.  Not all users of Halvern are on this "
         "directory, only those who have chosen to be listed here are."},
    };
    // The search uses find because a missing number must stay harmless: at() would throw for it,
    // and operator[] is not available on a const map, since it would insert a null text for each
    // unknown number. Some wording is stored more than once, so an edit may have to be repeated:
    // 1083 and 22783 share the quick help paragraph, 1070 and 1071 differ only in the line number,
    // and the explanation of jitter ends several menu texts. Delays and keys named in the texts,
    // such as 250ms under 22776 or 'h' and 'H' under 1049, are plain words that do not follow a
    // change elsewhere.
    auto it = texts.find(id);
    // The end test must come first, because dereferencing the end iterator is undefined.
    // fromLatin1 turns each byte into one character up to the terminating zero, whatever the
    // system's locale. The texts are plain ASCII, so this is exact; an accented letter saved as
    // UTF-8 takes two bytes and would show as two wrong characters, so adding one means changing
    // this conversion as well. An entry with the text "" would look the same as a missing one to a
    // caller that tests isEmpty().
    return it == texts.end() ? QString() : QString::fromLatin1(it->second);
}

}  // namespace hvn
