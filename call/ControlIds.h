/*
 * Gives the numbers by which the program finds its dialogs, controls, menu commands and timers,
 * such as the ids passed to Control, MenuAction and SetTimer. Command hooks receive control ids
 * and menu command ids through the same int parameter, so one number must not serve as both. Timer
 * ids arrive through hooks of their own and form a separate series. As inline constexpr values
 * they have one definition however many source files include the header.
 */
#pragma once
// Numeric ids of the telephone's dialogs, controls, menu commands, strings and timers.

namespace hvn::ids {

// Dialogs.
inline constexpr int kDlgAbout = 100;
inline constexpr int kDlgPhone = 102;
inline constexpr int kDlgNewName = 130;
inline constexpr int kDlgCallPrompt = 131;
inline constexpr int kDlgTuning = 136;
inline constexpr int kDlgSpeedDial = 137;
inline constexpr int kDlgQuickHelp = 151;
inline constexpr int kDlgAd = 152;
inline constexpr int kDlgChat = 154;
inline constexpr int kDlgDiagnostics = 155;
inline constexpr int kDlgMessage = 190;
inline constexpr int kMenuPhone = 147;

// Controls of the main window.
inline constexpr int kSpeedDialList = 1072;
inline constexpr int kEditSpeedDial = 1067;
inline constexpr int kMissedCalls = 1085;
inline constexpr int kQuit = 1009;
inline constexpr int kSend = 1015;
inline constexpr int kHangUp = 1004;
inline constexpr int kHold = 1008;
inline constexpr int kMute = 1012;
inline constexpr int kType = 1016;
inline constexpr int kTalkButton = 1005;
inline constexpr int kTalkPicture = 1073;
inline constexpr int kNothing = 1115;
inline constexpr int kLine1 = 1070;
inline constexpr int kLine2 = 1071;
inline constexpr int kLine2Group = 1088;
inline constexpr int kLogo = 1080;
inline constexpr int kStatusLine = 1035;
inline constexpr int kOnlineText = 1037;
// The directory component looks at whether these four lights are hidden to tell if voice is
// passing, before it continues a download during a call.
inline constexpr int kTx1 = 1042;
inline constexpr int kRx1 = 1045;
inline constexpr int kTx2 = 1047;
inline constexpr int kRx2 = 1048;
inline constexpr int kOnHoldBitmap1 = 1050;     // you are on hold, line 1
inline constexpr int kPartyHoldBitmap1 = 1054;  // your party is on hold, line 1
inline constexpr int kOnHoldText1 = 1074;
inline constexpr int kPartyHoldText1 = 1075;
inline constexpr int kOnHoldBitmap2 = 1056;
inline constexpr int kPartyHoldBitmap2 = 1058;
inline constexpr int kOnHoldText2 = 1076;
inline constexpr int kPartyHoldText2 = 1077;
inline constexpr int kSavingsCall = 1096;
inline constexpr int kSavingsAll = 1097;
inline constexpr int kCallTime = 1105;
inline constexpr int kSavingsBox = 1087;
inline constexpr int kClearCounters = 1098;
inline constexpr int kJitterBar = 1041;
inline constexpr int kDebugMark = 1116;
inline constexpr int kConference = 1137;
inline constexpr int kTButton = 1135;

// About box.
inline constexpr int kAboutVersion = 1079;
inline constexpr int kAboutAvailable = 1081;
inline constexpr int kAboutHomePage = 1084;
inline constexpr int kAboutGetNew = 1134;

// Menu commands.
inline constexpr int kCmdAboutSys = 16;
inline constexpr int kCmdExit = 22788;
inline constexpr int kCmdHandsFree = 22772;
inline constexpr int kCmdDoNotDisturb = 22797;
inline constexpr int kCmdQuickHelp = 22783;
inline constexpr int kCmdTuneAudio = 22780;
inline constexpr int kCmdJitterAuto = 22781;
inline constexpr int kCmdJitter100 = 22774;
inline constexpr int kCmdJitter250 = 22776;
inline constexpr int kCmdJitter500 = 22778;
inline constexpr int kCmdJitter1000 = 22785;
inline constexpr int kCmdDiagnostics = 22786;
inline constexpr int kCmdForceHalfDuplex = 22800;
// Voice extras (docs/voice-extras.md).
inline constexpr int kCmdConcealment = 22810;
inline constexpr int kCmdEchoCancel = 22811;
inline constexpr int kCmdNoiseSuppress = 22812;
inline constexpr int kCmdJitterAdaptive = 22813;
inline constexpr int kCmdSoundDevices = 22814;
inline constexpr int kCmdWideband = 22815;  // "&Wideband Voice (Opus)"
inline constexpr int kCmdPersonalInfo = 22789;
// A second id for the same command as kCmdPersonalInfo. The directory component handles both alike
// and enables or disables them together, so a change to one belongs to the other too.
inline constexpr int kCmdPersonalInfo2 = 22801;
inline constexpr int kCmdAccessibility = 22799;
inline constexpr int kCmdPublicPhoneBook = 22802;
inline constexpr int kCmdGettingStarted = 22793;
inline constexpr int kCmdOnlineHelp = 22792;
inline constexpr int kCmdSupportEmail = 22795;
inline constexpr int kCmdAbout = 22771;

// Menu help ids of the popups.
inline constexpr int kHelpFileMenu = 22775;
// The help ids lie among the menu command numbers without repeating one, and a new entry must keep
// to a free number.
inline constexpr int kHelpOptionsMenu = 22777;
inline constexpr int kHelpPhoneBookMenu = 22787;
inline constexpr int kHelpHelpMenu = 22779;
inline constexpr int kHelpJitterMenu = 22782;

// Timers of the main window.
inline constexpr int kTimerStartup = 0;
// The no-answer timers carry the number of their line, because the conference code stops one with
// KillTimer(line). Renumbering them would leave that timer running.
inline constexpr int kTimerNoAnswer1 = 1;
inline constexpr int kTimerNoAnswer2 = 2;
inline constexpr int kTimerJitter = 5;
inline constexpr int kTimerCallTick = 10;
// The voice playout's 5 ms poll while a spurt plays (VoicePlayout::kTimerPlayout).
inline constexpr int kTimerPlayout = 13;
// The two ends of the directory client's own range, five ids from 198 to 202. The online timer is
// handled separately by the directory component.
inline constexpr int kTimerDirFirst = 198;
inline constexpr int kTimerDirLast = 202;
inline constexpr int kTimerOnline = 400;

inline constexpr int kTrayIconId = 19000;
inline constexpr int kHotKeyRestore = 1;

}  // namespace hvn::ids
