/*
 * Acts on the directory server's replies, already unscrambled: the first byte selects the case and
 * the rest is text split into numbered fields. The handler keeps little state of its own and works
 * through the host, which owns the settings, the two lines, the boxes and the registration.
 * Several cases show a box or play a sound before they finish, so the order of steps within a case
 * matters.
 */
#include "directory/DirReplies.h"

#include "platform/Prompter.h"
#include "shell/Command.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QStringList>

namespace hvn {

namespace {

QString Field(const QString& text, int n) {
    QString out;
    GetField(text, n, out);
    return out;
}

const QString kHalvern = QStringLiteral("Halvern");

}  // namespace

// Stops at the first part that is not a number and leaves the rest zero: "1.1.2" gives 1, 1, 2 and
// "1.x.2" gives 1, 0, 0. A part above 255 keeps only its low eight bits.
std::array<std::uint8_t, 3> DirReplies::ParseVersion(const QString& text) {
    std::array<std::uint8_t, 3> v{0, 0, 0};
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok = false;
        const int n = parts[i].trimmed().toInt(&ok);
        if (!ok) break;
        v[static_cast<size_t>(i)] = static_cast<std::uint8_t>(n);
    }
    return v;
}

void DirReplies::Log(const QString& text) {
    if (detailOnly_ ? host_.Debug().detailed() : host_.Debug().on()) DebugLog("ONONLINE", text);
}

int DirReplies::FindLine(const QString& email) {
    // A line that looks nobody up has no e-mail here, and an empty one matches nothing.
    if (email.isEmpty()) return 0;
    if (email == host_.LineEmail(1)) return 1;
    if (email == host_.LineEmail(2)) return 2;
    return 0;
}

void DirReplies::OnDirReply(const QByteArray& datagram) {
    if (datagram.isEmpty()) return;
    const char cmd = datagram[0];
    const QString payload = QString::fromUtf8(datagram.mid(1));
    auto f = [&](int n) { return Field(payload, n); };
    // A change result carries the new password (appended by the client): only its result code
    // is logged.
    // The keep-alive reply and the presence-list bookkeeping come all the time: in detail only.
    detailOnly_ = cmd == 's' || cmd == 'u' || cmd == 'm';
    if (detailOnly_ ? host_.Debug().detailed() : host_.Debug().on())
        DebugLog("ONONLINE",
                 cmd == 'w' ? QStringLiteral("w%1").arg(f(1)) : DumpText(datagram.left(4500)));
    // A reference to the host's settings: what case 'w' assigns is in force even before it is
    // saved.
    PhoneSettings& s = host_.Settings();
    switch (cmd) {
        case 'r': {
            // Stored ahead of the status test, so a refused registration still updates the version
            // and the prompt.
            host_.AvailableVersion() = ParseVersion(f(2));
            host_.UpgradePrompt() = f(4);
            Log(QStringLiteral("(Register) Version:%1, UpgradePrompt:%2").arg(f(2), f(4)));
            // Only the first character counts. A 4 or a 5 leaves the case early, so neither the
            // presence list is sent nor a waiting command run.
            const QString status = f(1);
            if (status.startsWith(QLatin1Char('4'))) {
                OnLoginRefused(false);
                break;
            }
            if (status.startsWith(QLatin1Char('5'))) {
                OnLoginRefused(true);
                break;
            }
            // A true result from OfferUpdate skips the presence list and going online, but a
            // command that waits still runs below.
            if (!host_.OfferUpdate()) {
                host_.BuddyStart(s.email, host_.BuildBuddyList());
                host_.SetOnline(1);
            }
            if (host_.CommandWaits()) host_.RunPendingCommand();
            break;
        }
        case 's': {
            host_.AvailableVersion() = ParseVersion(f(1));
            host_.SetTimeout(f(2));
            const QString useCache = f(3);
            // An empty field becomes a null QChar, since taking its first character would be out
            // of range.
            host_.SetUseCache(useCache.isEmpty() ? QChar() : useCache[0]);
            host_.UpgradePrompt() = f(4);
            Log(QStringLiteral("(KeepAlive) Version:%1, Timeout:%2, UseCache:%3, UpgradePrompt:%4")
                    .arg(f(1), f(2), f(3), f(4)));
            if (!host_.OfferUpdate()) host_.SetOnline(1);
            break;
        }
        case 'e': {
            Log(QStringLiteral("(DONTKNOW) Email:%1, Status:%2").arg(f(1), f(2)));
            // The server does not know this user: go offline and register again. This is tested
            // before the lines, so the own e-mail is never treated as a failed look-up.
            if (f(1) == s.email) {
                host_.SetStatus(QStringLiteral("Registering with Server..."));
                host_.SetOnline(0);
                host_.StartRegistration();
                break;
            }
            const int line = FindLine(f(1));
            if (line == 0) break;
            // Read before the line is hung up, because the boxes and the referral below still need
            // the name.
            const QString name = host_.LineName(line);
            host_.StopLookup(line);
            host_.HangUp(line);
            // A status beginning with 3 means the person is not a user and leads to the offer of a
            // referral; with other statuses the person is only reported as not on the internet.
            if (f(2).startsWith(QLatin1Char('3'))) {
                const int answer = host_.MessageBox(
                    QStringLiteral("%1 - %2 is not currently a user of %3.\nDo you wish to refer "
                                   "it to them?")
                        .arg(name, f(1), kHalvern),
                    kHalvern, MB_YESNO);
                if (answer == IDYES) host_.StartReferral(name, f(1), QString());
            } else {
                host_.MessageBox(QStringLiteral("%1 is not currently on the internet").arg(name),
                                 kHalvern, MB_OK);
            }
            break;
        }
        case 'g':
        case 't': {
            Log(QStringLiteral("(FOUND) Email:%1, Name:%2, Address:%3, Port:%4, Status:%5, "
                               "Update:%6")
                    .arg(f(1), f(2), f(3), f(4), f(5), f(6)));
            const int line = FindLine(f(1));
            if (line == 0) break;
            // Ends the look-up before the sound, so that it is not still active while the sound
            // plays.
            host_.StopLookup(line);
            host_.PlaySoundSync(QStringLiteral("dial.wav"));
            // The sound plays to its end: the user may have hung up meanwhile.
            if (host_.LineEmail(line) != f(1)) break;
            host_.SetStatus(QStringLiteral("Connecting to %1 - %2 at %3").arg(f(2), f(1), f(3)));
            host_.SetLineAddress(line, f(3));
            host_.Connect(line);
            break;
        }
        case 'n': {
            Log(QStringLiteral("(PRESENCE) Email:%1, Name:%2, Address:%3, Port:%4, Status:%5, "
                               "Update:%6")
                    .arg(f(1), f(2), f(3), f(4), f(5), f(6)));
            // An update field of "2" overrides the status with "x"; otherwise the status in field
            // 5 is passed on as it came.
            host_.BuddyUpdate(f(1), f(6) == QLatin1String("2") ? QStringLiteral("x") : f(5));
            break;
        }
        case 'w': {
            const QString result = f(1);
            Log(QStringLiteral("(CHANGE) Email:%1, Name:%2, Result:%3").arg(f(2), f(3), result));
            // Results 0, 1 and 2 all count as success. The settings are taken from the reply's own
            // fields, 2 to 6, and change only here; a refused change leaves them alone.
            if (result == QLatin1String("0") || result == QLatin1String("1") ||
                result == QLatin1String("2")) {
                host_.MessageBox(QStringLiteral("Personal Information Succesfully Changed"),
                                 kHalvern, MB_OK);
                s.email = f(2);
                s.name = f(3);
                s.pw = f(4);
                s.listPublic = f(5) == QLatin1String("1");
                s.publicText = f(6);
                host_.SaveSettings();
            } else if (result == QLatin1String("3")) {
                host_.MessageBox(
                    QStringLiteral("Personal Information Not Changed, Database error 3"), kHalvern,
                    MB_OK);
            } else if (result == QLatin1String("4")) {
                host_.MessageBox(
                    QStringLiteral("Personal Information Not Changed.\nThe password you have "
                                   "entered does not match the one we have on file.\nNOTE: You "
                                   "cannot change your email and password at the same time"),
                    kHalvern, MB_OK);
            } else if (result == QLatin1String("6")) {
                host_.MessageBox(QStringLiteral("Personal Information Not Changed, Database error "
                                                "6.  The database is unreachable"),
                                 kHalvern, MB_OK);
            } else if (result == QLatin1String("7")) {
                host_.MessageBox(QStringLiteral("Personal Information Not Changed\nThe new email "
                                                "address you have chosen is already in use."),
                                 kHalvern, MB_OK);
            }
            // Reached for every result, also one without a box such as 5, so the menus do not stay
            // disabled after an unexpected answer.
            host_.EnablePersonalInfoMenus();
            break;
        }
        default:
            break;
    }
    Log(QStringLiteral("Done."));
}

// Handles both refusals: status 5 passes true and nothing happens, status 4 passes false and goes
// through the steps below.
void DirReplies::OnLoginRefused(bool ignore) {
    if (ignore) return;
    // Comes before the box, so that registration is stopped while the user reads it.
    host_.StopRegistration();
    const int answer = host_.MessageBox(
        QStringLiteral("You're password as entered is not the same as we have on record or that "
                       "email address is already taken.\nWe are unable to register you at this "
                       "time.\nPlease change your personal info (password) to reflect the correct "
                       "password.\nPress Yes to see more information."),
        kHalvern, MB_YESNO | MB_ICONERROR);
    if (answer == IDYES) host_.StartBrowser(QStringLiteral("/hvn_troubleshooting.html"));
    // Opens after either answer; Yes only adds the help page.
    host_.ChangePersonalInfo();
}

}  // namespace hvn
