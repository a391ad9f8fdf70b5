#include "directory/CDirServer.h"

#include "directory/DirWire.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "secure/SealedLogin.h"
#include "shell/Command.h"
#include "shell/DebugLog.h"

#include <QDir>

namespace hvn {

namespace {

QString Field(const QString& text, int n) {
    QString out;
    GetField(text, n, out);
    return out;
}

}  // namespace

CDirServer::CDirServer(Deps deps) : deps_(std::move(deps)) {
    Create(Kind::Datagram, 0, deps_.bind.isNull() ? DefaultBind() : deps_.bind);
}

CDirServer::~CDirServer() {
    SayGoodbye();
}

void CDirServer::Log(const char* tag, const QString& text) const {
    if (debug_) DebugLog(tag, text);
}

void CDirServer::LogDetail(const char* tag, const QString& text) const {
    if (debug_ == 2) DebugLog(tag, text);
}

void CDirServer::Box(const QString& text, const QString& caption, unsigned style) {
    Log("MESSAGEBOX", caption + QStringLiteral(": ") + text);
    if (deps_.prompter) deps_.prompter->MessageBox(text, caption, style);
}

QString CDirServer::CachePath() const {
    return QDir(deps_.folder).filePath(QString::fromLatin1(ServerList::kCacheFile));
}

QString CDirServer::Listing() const {
    // The self-description is typed into a multi-line box; a request field is one line, and
    // the server refuses control characters: line breaks and tabs travel as blanks.
    QString text = listPublic_ ? publicText_ : QString();
    // With listing on, "Tea\nroom" is sent as "1;Tea room"; with it off the result is "0;" alone,
    // so the text is not sent.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = QLatin1Char(' ');
    return QLatin1String(listPublic_ ? "1;" : "0;") + text;
}

// ---- requests -------------------------------------------------------------------------------

QString CDirServer::RegistrationPayload() const {
    return QStringLiteral("%1;%2;%3;%4;%5;%6")
        .arg(email_, name_, password_, QString::fromLatin1(kVersion), cookie_, Listing());
}

QString CDirServer::ChangePayload() const {
    return QStringLiteral("%1;%2;%3;%4;%5;%6;%7")
        .arg(email_, name_, password_, newEmail_, newName_, newPassword_, Listing());
}

void CDirServer::OnKeyAnswer(const QByteArray& payload) {
    const bool wasReady = login_->Ready();
    const auto verdict = login_->OnKeyAnswer(payload);
    if (onKey_) onKey_(verdict);
    if (wasReady || !login_->Ready()) return;
    // The requests that waited for the key.
    if (state_ == 2 || state_ == 3 || state_ == 6) MySendTo('r', RegistrationPayload());
    if (changePending_) MySendTo('w', ChangePayload());
}

int CDirServer::MySendTo(char command, const QString& payload) {
    QByteArray datagram(1, command);
    datagram += payload.toUtf8();
    if (login_ && (command == 'r' || command == 'w' || command == 'x')) {
        // The password goes only sealed to the pinned key; until the key is known, the request
        // is a key request (its answer sends the waiting request at once).
        if (login_->Ready()) {
            datagram = login_->Wrap(command, QByteArrayView(datagram).sliced(1));
        } else if (command == 'x') {
            Log("~CDIRSERVER", QStringLiteral("No goodbye: the server's key is not known"));
            return -1;
        } else {
            datagram = secure::BuildKeyRequest();
            if (login_->KeyRequestSent() && onKey_)
                onKey_(secure::DirectoryLogin::Verdict::Unanswered);
        }
        if (datagram.isEmpty()) return -1;
    }
    const int length = static_cast<int>(datagram.size());
    dirwire::Scramble(datagram, deps_.key);
    int sent = -1;
    if (!servers_.empty())
        sent = SendTo(datagram.constData(), length, servers_.Current(), deps_.serverPort);
    LogDetail("MYSENDTO(DIRSERV)", QStringLiteral("%1 bytes of %2 sent").arg(sent).arg(length));
    return sent;
}

bool CDirServer::SendRequest(char command, const QString& payload) {
    if (state_ < 4 || state_ > 6) return false;
    return MySendTo(command, payload) > 0;
}

int CDirServer::StartRegistration(const QString& name, const QString& email,
                                  const QString& password, const QString& cookie,
                                  const MessagePort* owner, int debug, bool listPublic,
                                  const QString& publicText) {
    // A null owner is refused before anything is stored. Otherwise only the pointer is kept, so
    // the owner must stay valid while replies or timers can post to it. HandleDatagram also calls
    // this method, with the stored values, to renew the registration.
    if (!owner) return -1;
    name_ = name;
    email_ = email;
    password_ = password;
    cookie_ = cookie;
    owner_ = owner;
    debug_ = debug;
    listPublic_ = listPublic;
    publicText_ = publicText;
    changePending_ = false;
    if (!dnsWnd_)
        dnsWnd_ =
            std::make_unique<DNSWnd>([this](int error) { OnHostResolved(error); }, deps_.resolver);
    StartDns();
    state_ = 1;
    return 0;
}

void CDirServer::StartDns() {
    // One lookup at a time: a call while one is running is dropped, and the running one's result
    // serves both.
    if (!dnsWnd_ || dnsWnd_->busy()) return;
    (this->*(retrying_ ? &CDirServer::LogDetail : &CDirServer::Log))("STARTDNS(DIRSERVER)",
                                                                     deps_.host);
    dnsWnd_->StartLookup(deps_.host);
}

// A good lookup refreshes the cache file, and a failed one falls back on it. state_ must still be
// 1 to go on: after a StopRegistration during the lookup the servers are loaded but nothing is
// sent.
void CDirServer::OnHostResolved(int error) {
    const auto log = retrying_ ? &CDirServer::LogDetail : &CDirServer::Log;
    retrying_ = false;
    if (error != 0) {
        (this->*log)("LOADCACHE", QStringLiteral("Loading Dir Servers from Cache"));
        servers_.LoadCache(CachePath());
    } else {
        servers_.LoadNames(dnsWnd_->addresses());
        (this->*log)("LOADNAMES", QStringLiteral("Loaded %1 Dir Servers").arg(servers_.count()));
        servers_.SaveCache(CachePath());
    }
    if (state_ != 1) return;
    if (servers_.empty()) {
        // Nowhere to send to: look again when timer 200 fires.
        if (deps_.timers) deps_.timers->SetTimer(kTimerRegister, kRetryMs);
        return;
    }
    Register('r');
}

void CDirServer::StopRegistration() {
    // Relies on the timer ids lying between kTimerChange and kTimerRegister + 2, the same range
    // OnDirTimer accepts; an id outside it would be neither stopped nor handled.
    if (deps_.timers)
        for (int id = kTimerChange; id <= kTimerRegister + 2; ++id) deps_.timers->KillTimer(id);
    state_ = 0;
    buddyTimer_ = false;
}

void CDirServer::Register(char kind) {
    if (kind == 'r') {
        if (state_ == 1 || state_ == 2)
            ++state_;
        else
            Box(QStringLiteral("Registering with invalid status"), QStringLiteral("DIRSVR"), MB_OK);
        if (deps_.timers) deps_.timers->SetTimer(kTimerRegister, kRetryMs);
        MySendTo('r', RegistrationPayload());
    } else {
        if (state_ == 4) {
            state_ = 5;
        } else if (state_ == 5) {
            state_ = 6;
            if (deps_.timers) deps_.timers->SetTimer(kTimerRegister, kRetryMs);
        } else {
            Box(QStringLiteral("Keepalive with invalid status"), QStringLiteral("DIRSVR"), MB_OK);
        }
        MySendTo('s', email_);
    }
    const QString line = QStringLiteral("Registering with %1 Dir Server with %2 status")
                             .arg(servers_.Current().toString())
                             .arg(state_);
    // Keep-alives repeat all the time: their line only in detail.
    if (kind == 'r')
        Log("REGISTER", line);
    else
        LogDetail("REGISTER", line);
}

int CDirServer::DirLookup(int line, const QString& name, const QString& email) {
    if (line < 1 || line > 2) return 0;
    lookups_[static_cast<size_t>(line)] = {name, email};
    MySendTo('t', email);
    Log("DIRLOOKUP", QStringLiteral("Looking up %1 - %2").arg(name, email));
    if (deps_.timers) deps_.timers->SetTimer(kTimerRegister + line, kRetryMs);
    return 0;
}

void CDirServer::StopLookup(int line) {
    if (line < 1 || line > 2) return;
    if (deps_.timers) deps_.timers->KillTimer(kTimerRegister + line);
    lookups_[static_cast<size_t>(line)] = {};
}

QStringList CDirServer::Chunks(const QString& list) {
    QStringList out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype p =
            start + kChunk <= list.size() ? list.indexOf(QLatin1Char(';'), start + kChunk) : -1;
        if (p < 0) {
            out << list.mid(start);
            return out;
        }
        out << list.mid(start, p - start);
        start = p + 1;
    }
}

void CDirServer::BuddyStart(const QString& email, const QString& list) {
    // Held until a 'u' reply clears it, so that the buddy timer can send it again. That timer is
    // armed here only once an "m0" reply has set buddyTimer_.
    pendingBuddyList_ = list;
    for (const QString& chunk : Chunks(list)) {
        const QString payload = email + QLatin1Char(';') + chunk;
        Log("BUDDYSTART", payload);
        MySendTo('u', payload);
    }
    if (buddyTimer_ && deps_.timers) deps_.timers->SetTimer(kTimerBuddy, kRetryMs);
}

void CDirServer::ChangeNames(const QString& newName, const QString& newEmail,
                             const QString& newPassword, bool listPublic,
                             const QString& publicText) {
    newName_ = newName;
    newEmail_ = newEmail;
    newPassword_ = newPassword;
    if (!changePending_) {
        keptListPublic_ = listPublic_;
        keptPublicText_ = publicText_;
    }
    listPublic_ = listPublic;
    publicText_ = publicText;
    if (changePending_) {
        Box(QStringLiteral("change already in progress"), QStringLiteral("Halvern"), MB_OK);
        return;
    }
    changePending_ = true;
    if (deps_.timers) deps_.timers->SetTimer(kTimerChange, kChangeRetryMs);
    MySendTo('w', ChangePayload());
    Log("CHANGENAMES",
        QStringLiteral("changing info with %1 Dir Server").arg(servers_.Current().toString()));
}

void CDirServer::SetTimeout(const QString& text) {
    // Text that is no number becomes 0 and, like "5000", falls outside the range and gives 45000;
    // " 30000 " gives 30000. An unchanged value returns early, so the running timer is not
    // restarted.
    const int t = text.trimmed().toInt();
    if (t == keepAliveInterval_) return;
    keepAliveInterval_ = (t >= 10000 && t <= 120000) ? t : 45000;
    if (deps_.timers) deps_.timers->SetTimer(kTimerRegister, keepAliveInterval_);
    Log("SETTIMEOUT", QStringLiteral("KeepAlive Timeout set to %1 ms").arg(keepAliveInterval_));
}

bool CDirServer::OnDirTimer(int id) {
    if (id < kTimerChange || id > kTimerRegister + 2) return false;
    LogDetail("DIR_ONTIMER", QStringLiteral("On Timer Called"));
    switch (id) {
        case kTimerRegister:
            switch (state_) {
                case 1:
                    if (servers_.empty()) {
                        // The retry of a client without any address: its lines in detail only.
                        retrying_ = true;
                        StartDns();
                    }
                    break;
                case 2:
                    Register('r');
                    break;
                case 3:
                    // Two tries went unanswered, so the next server gets its turn. After the last
                    // one the timer stops and a new lookup starts; OnHostResolved leads to the
                    // timer being set again, and state_ 1 lets it register.
                    servers_.setIndex(servers_.index() + 1);
                    state_ = 1;
                    if (servers_.index() >= servers_.count()) {
                        if (deps_.timers) deps_.timers->KillTimer(kTimerRegister);
                        StartDns();
                    } else {
                        Register('r');
                    }
                    break;
                case 4:
                case 5:
                    Register('s');
                    break;
                case 6:
                    // Two keep-alives went unanswered. The owner is told, then registration
                    // restarts on the same server; Register accepts 'r' only in states 1 and 2,
                    // hence the reset.
                    if (owner_) owner_->Post(kWmDirLost);
                    state_ = 1;
                    Register('r');
                    break;
                default:
                    break;
            }
            break;
        case kTimerRegister + 1:
        case kTimerRegister + 2: {
            const int line = id - kTimerRegister;
            const auto pending = lookups_[static_cast<size_t>(line)];
            DirLookup(line, pending.first, pending.second);
            break;
        }
        case kTimerBuddy:
            if (!pendingBuddyList_.isEmpty()) {
                if (deps_.timers) deps_.timers->KillTimer(kTimerBuddy);
                BuddyStart(email_, pendingBuddyList_);
            }
            break;
        case kTimerChange:
            if (deps_.timers) deps_.timers->KillTimer(kTimerChange);
            // Cleared first, or ChangeNames would report a change in progress and return without
            // sending.
            changePending_ = false;
            ChangeNames(newName_, newEmail_, newPassword_, listPublic_, publicText_);
            break;
        default:
            break;
    }
    return true;
}

// ---- replies --------------------------------------------------------------------------------

void CDirServer::OnReceive(int error) {
    LogDetail("DIR_ONRECEIVE", QStringLiteral("On Received called status:%1").arg(state_));
    // One call may find several datagrams waiting, so reading goes on until ReceiveFrom returns a
    // negative value, which is the only way out of the loop.
    for (;;) {
        QByteArray block(dirwire::kMaxDatagram + 1, '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        const int n = ReceiveFrom(block.data(), dirwire::kMaxDatagram, &from, &fromPort);
        if (n < 0) {
            LogDetail("DIR_ONRECEIVE", QStringLiteral("ERROR : %1").arg(LastError()));
            LogDetail("DIR_ONRECEIVE", QStringLiteral("On Received done status:%1").arg(state_));
            return;
        }
        // Only the server in use is heard.
        if (servers_.empty() || from != servers_.Current() || n < 1) continue;
        block.resize(n);
        HandleDatagram(std::move(block));
    }
}

void CDirServer::HandleDatagram(QByteArray block) {
    dirwire::Scramble(block, deps_.key);
    if (login_ && !block.isEmpty()) {
        // Binary: looked at before the text ends at a zero byte.
        if (block[0] == secure::kKeyRequestCommand) return OnKeyAnswer(block.mid(1));
        if (block[0] == secure::kSealedCommand) {
            auto plain = login_->Unwrap(QByteArrayView(block).sliced(1));
            if (!plain || plain->isEmpty() || ((*plain)[0] != 'r' && (*plain)[0] != 'w')) {
                LogDetail("DIR_ONRECEIVE",
                          QStringLiteral("Sealed answer that does not open dropped"));
                return;
            }
            block = *plain;
        } else if (block[0] == 'r' || block[0] == 'w') {
            // Anyone can send an answer from the server's address; only sealed ones count.
            LogDetail("DIR_ONRECEIVE", QStringLiteral("Answer in the clear dropped"));
            return;
        }
    }
    // The text ends at the first zero byte, as a zero-terminated block does.
    const qsizetype nul = block.indexOf('\0');
    if (nul >= 0) block.truncate(nul);
    if (block.isEmpty()) return;
    QString text = QString::fromUtf8(block);
    const char cmd = block[0];
    LogDetail("DIR_ONRECEIVE", QStringLiteral("(%1) %2").arg(block.size()).arg(text.left(300)));
    switch (cmd) {
        case 'r':
        case 's':
            if (state_ == 2 || state_ == 3 || state_ == 6) {
                state_ = 4;
                if (deps_.timers) deps_.timers->SetTimer(kTimerRegister, keepAliveInterval_);
                keepAliveCountdown_ = kKeepAliveCountdown;
            } else if (state_ == 5) {
                state_ = 4;
                if (keepAliveCountdown_-- == 0)
                    StartRegistration(name_, email_, password_, cookie_, owner_, debug_,
                                      listPublic_, publicText_);
            }
            break;
        case 'n':
            MySendTo('v', email_ + QLatin1Char(';') + Field(text, 7));
            break;
        case 'u':
            pendingBuddyList_.clear();
            if (deps_.timers) deps_.timers->KillTimer(kTimerBuddy);
            break;
        case 'm':
            if (text.size() > 1 && text[1] == QLatin1Char('0')) {
                if (deps_.timers) deps_.timers->SetTimer(kTimerBuddy, kBuddyFirstRetryMs);
                buddyTimer_ = true;
            } else if (pendingBuddyList_.isEmpty()) {
                if (deps_.timers) deps_.timers->KillTimer(kTimerBuddy);
            }
            break;
        case 'w':
            if (deps_.timers) deps_.timers->KillTimer(kTimerChange);
            text +=
                QStringLiteral(";%1;%2;%3;%4").arg(newEmail_, newName_, newPassword_, Listing());
            {
                // Only an accepted change (0, 1, 2) is the identity from now on; after a
                // refusal the client goes on with the one the server knows.
                const QString result = Field(text, 1).mid(1);
                if (result == QLatin1String("0") || result == QLatin1String("1") ||
                    result == QLatin1String("2")) {
                    name_ = newName_;
                    email_ = newEmail_;
                    password_ = newPassword_;
                } else {
                    listPublic_ = keptListPublic_;
                    publicText_ = keptPublicText_;
                }
            }
            changePending_ = false;
            break;
        default:
            break;
    }
    const QByteArray out = text.toUtf8();
    if (owner_) owner_->Post(kWmDirReply, static_cast<std::uintptr_t>(out.size()), 0, out);
}

void CDirServer::OnClose(int error) {
    Box(QStringLiteral("OnClose"), QString(), MB_OK);
}

void CDirServer::SayGoodbye() {
    if (saidGoodbye_) return;
    saidGoodbye_ = true;
    if (!servers_.empty()) {
        // Has to go out before Clear, after which MySendTo sends nothing.
        MySendTo('x', email_ + QLatin1Char(';') + password_);
        Log("~CDIRSERVER", QStringLiteral("Saying Goodbye"));
        servers_.Clear();
    }
    StopRegistration();
    if (changePending_)
        Box(QStringLiteral("Your change of personal information request is still pending.\nThis "
                           "action will cause your personal information to revert to where it "
                           "used to be."),
            QStringLiteral("Halvern"), MB_OK | MB_ICONERROR);
}

}  // namespace hvn
