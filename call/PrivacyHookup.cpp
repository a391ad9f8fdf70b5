/*
 * Encrypts calls by sitting between call control, the voice socket and the directory's replies.
 * Control bytes come in through Inbound and leave through Outbound, voice datagrams pass Unprotect
 * and Protect, and each is handled by the session kept in lines_ under its line number, 1 or 2. A
 * caller's session starts in OnCallerIdSent, a callee's with the first read of the accepted call,
 * and both end in OnLineEnded. Keys learnt from directory answers and from contacts' earlier calls
 * are checked once a session turns private. The mark on the main window is worked out anew from
 * the same line records whenever they change.
 */
#include "call/PrivacyHookup.h"

#include "call/CallControl.h"
#include "call/ControlIds.h"
#include "contacts/NamesFile.h"
#include "peer/PeerReader.h"
#include "peer/PeerSender.h"
#include "platform/DataProtection.h"
#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "platform/WindowMessages.h"
#include "secure/ContactKeys.h"
#include "secure/SecureWire.h"
#include "shell/Command.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QDir>
#include <QLabel>

#include <algorithm>

namespace hvn {

namespace {

// The window carries the component's address under this property, which is how Of finds it again.
constexpr const char* kPropertyName = "hvnPrivacy";
constexpr const char* kTag = "PRIVACY";
// Limit on the keys remembered from directory answers; on reaching it the whole table is emptied
// before the next insert.
constexpr int kMaxKnownKeys = 256;
const QString kNotPrivate = QStringLiteral("This call is not private");

}  // namespace

// Registers the object with the window and readies the crypto library before an identity or
// session can be made.
PrivacyComponent::PrivacyComponent(CPhoneDlg& dlg) : dlg_(dlg) {
    dlg_.setProperty(kPropertyName, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
    RegKey key(dlg_.settingsStore().store());
    uint32_t on = 1;
    // Only a value that was really read changes enabled_: 0 turns privacy off, any other number
    // on. With the key or value missing, the member keeps its initial setting.
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
        key.QueryDword(QStringLiteral("Private"), &on) == ERROR_SUCCESS)
        enabled_ = on != 0;
    secure::Init();
}

// Call control and the voice socket hold plain pointers to this object, so both are cleared before
// it goes. Emptying the property makes Of return null from then on.
PrivacyComponent::~PrivacyComponent() {
    if (CallControl* calls = Calls()) calls->SetPrivacy(nullptr);
    if (auto* voice = dynamic_cast<CLineSocket*>(dlg_.VoiceSocket()))
        voice->SetDatagramGuard(nullptr);
    dlg_.setProperty(kPropertyName, QVariant());
}

// Adds the component to the window and connects it. When privacy is switched off it is still
// returned, but without hooks or mark: calls then run as if it were not there, and LoginFor still
// splits the server setting for its caller.
PrivacyComponent* PrivacyComponent::Install(CPhoneDlg& dlg) {
    auto* p = dlg.AddComponent(std::make_unique<PrivacyComponent>(dlg));
    if (!p->enabled_) return p;
    if (CallControl* calls = p->Calls()) calls->SetPrivacy(p);
    // The voice socket is made by call control's loadServer: guard it once it is there.
    auto loadServer = dlg.ext.loadServer;
    // Wraps the loader that was there before: it runs first, because the socket to guard exists
    // only afterwards, and its result is passed on unchanged. Having no earlier loader counts as
    // success.
    dlg.ext.loadServer = [p, loadServer] {
        const bool ok = loadServer ? loadServer() : true;
        if (auto* voice = dynamic_cast<CLineSocket*>(p->dlg_.VoiceSocket()))
            voice->SetDatagramGuard(p);
        return ok;
    };
    dlg.ext.messageHooks.push_back([p](const WindowMessage& msg) { return p->OnDirReply(msg); });
    p->mark_ = new QLabel(&dlg);
    p->mark_->setObjectName(QString::fromLatin1(kPrivacyMarkName));
    p->mark_->setAccessibleName(QStringLiteral("Call privacy"));
    p->mark_->hide();
    return p;
}

// Gives null when no component was made for this window, since an unset property reads as 0.
PrivacyComponent* PrivacyComponent::Of(CPhoneDlg& dlg) {
    return reinterpret_cast<PrivacyComponent*>(dlg.property(kPropertyName).value<quintptr>());
}

CallControl* PrivacyComponent::Calls() {
    return CallControl::Of(dlg_);
}

void PrivacyComponent::Log(const QString& text) {
    if (dlg_.debug().on()) DebugLog(kTag, text);
}

// ---- the call key ---------------------------------------------------------------------------

const secure::CallIdentity& PrivacyComponent::Identity() {
    // The key pair is loaded or made on first use and then kept, so the directory login and both
    // lines present the same public key throughout the run.
    if (identity_) return *identity_;
    identity_ = std::make_unique<secure::CallIdentity>();
    RegKey key(dlg_.settingsStore().store());
    QByteArray stored;
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
        key.QueryBinary(QStringLiteral("CallKey"), &stored) == ERROR_SUCCESS &&
        stored.size() <= kMaxSealedBytes) {
        QString why;
        // The hvn:: prefix is needed: inside this class the plain name would find the member
        // Unprotect, which opens voice datagrams. The same holds for Protect below.
        if (auto secret = hvn::Unprotect(stored, &why)) {
            *identity_ = secure::CallIdentityFromSecret(*secret);
            // Overwrites the plain secret as soon as the identity has been built from it.
            secret->fill('\0');
        }
        if (!identity_->valid())
            Log(QStringLiteral("The stored call key cannot be read: a new one"));
    }
    // Reached when nothing was stored, when the stored value is larger than kMaxSealedBytes, and
    // when it did not open or gave no valid key.
    if (!identity_->valid()) {
        *identity_ = secure::MakeCallIdentity();
        QString why;
        auto sealed = hvn::Protect(identity_->secretKey, &why);
        // Only the sealed form is written to the registry. If sealing or writing fails the new
        // identity is still used, but the next start makes another, which contacts will see as a
        // changed key.
        if (sealed &&
            key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
            key.SetBinary(QStringLiteral("CallKey"), *sealed) == ERROR_SUCCESS)
            Log(QStringLiteral("New call key made"));
        else
            Log(QStringLiteral("The call key cannot be stored (%1): it lasts this run only")
                    .arg(why));
    }
    return *identity_;
}

// ---- the directory login ----------------------------------------------------------------------

std::shared_ptr<secure::DirectoryLogin> PrivacyComponent::LoginFor(const QString& dirServer,
                                                                   QString* host) {
    // Splits the setting into host and optional key. The host is handed back before the enabled
    // check, so the caller gets a plain host name even when it gets no login object.
    const secure::ServerPin pin = secure::SplitServerPin(dirServer);
    if (host) *host = pin.host;
    if (!enabled_) return nullptr;
    // Kept for OnKeyVerdict, which names this host in its messages and in the pin it stores.
    dirHost_ = pin.host;
    keyRefusalShown_ = false;
    QByteArray pinned = pin.key;
    if (pin.bad) {
        // A key that cannot be read pins nothing any server has: the login is refused, not
        // made in the clear.
        pinned = QByteArray(32, '\0');
        Log(QStringLiteral("The key in the directory server setting is not a key"));
    } else if (pinned.isEmpty()) {
        // With no key in the setting, the one learnt earlier is used, but only for the same host:
        // a stored pin for host A is ignored once the setting names host B, and the login then
        // starts with no pinned key.
        RegKey key(dlg_.settingsStore().store());
        QString stored;
        if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
            key.QueryString(QStringLiteral("DIRServerKey"), &stored, 300) == ERROR_SUCCESS) {
            const secure::ServerPin learnt = secure::SplitServerPin(stored);
            if (!learnt.bad && learnt.host == pin.host) pinned = learnt.key;
        }
    }
    auto login = std::make_shared<secure::DirectoryLogin>(pinned, Identity().publicKey);
    // Only a weak reference stays here; the caller owns the login. Once it has let go, a late
    // verdict finds nothing to lock and is ignored.
    login_ = login;
    return login;
}

// Acts on the outcome of the latest login made by LoginFor. A first key is stored, no answer and a
// changed key are reported, and other verdicts need nothing done.
void PrivacyComponent::OnKeyVerdict(secure::DirectoryLogin::Verdict verdict) {
    using V = secure::DirectoryLogin::Verdict;
    auto login = login_.lock();
    if (!login) return;
    // The text is stored as host#key, the form SplitServerPin takes apart again in LoginFor.
    if (verdict == V::FirstUse) {
        // Trust on first use: this key is the server's from now on.
        const QString text =
            dirHost_ + QLatin1Char('#') + QString::fromLatin1(secure::KeyText(login->ServerKey()));
        RegKey key(dlg_.settingsStore().store());
        if (key.Create(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS)
            key.SetString(QStringLiteral("DIRServerKey"), text);
        Log(QStringLiteral("Directory server key pinned at first use: %1").arg(text));
    } else if (verdict == V::Unanswered) {
        Log(QStringLiteral("Directory server %1 does not answer key requests: not logged in (the "
                           "password is never sent in the clear)")
                .arg(dirHost_));
        dlg_.SetStatus(QStringLiteral("The directory server does not answer private logins"));
    } else if (verdict == V::Changed) {
        Log(QStringLiteral("Directory server %1 offered the key %2, not the pinned %3: not "
                           "logged in")
                .arg(dirHost_, QString::fromLatin1(secure::KeyText(login->OfferedKey())),
                     QString::fromLatin1(secure::KeyText(login->PinnedKey()))));
        dlg_.SetStatus(QStringLiteral("The directory server's key has changed: not logged in"));
        // The log and status line repeat at each refusal, the box does not: LoginFor clears the
        // flag, so it appears once per login object. The flag is set before the box opens, so a
        // verdict arriving meanwhile cannot open a second one.
        if (keyRefusalShown_) return;
        keyRefusalShown_ = true;
        if (CallControl* calls = Calls())
            calls->MessageBox(
                QStringLiteral("The directory server %1 did not show the key this telephone "
                               "knows for it.\nSomeone may be posing as the server, so your "
                               "password was not sent and you are not logged in.\n\nIf the "
                               "server's key was really changed, enter the server as "
                               "%1#NEWKEY in the Directory Server setting.")
                    .arg(dirHost_),
                QStringLiteral("Halvern"), MB_OK | MB_ICONERROR);
    }
}

// Returns false on every path, because it only reads the reply and leaves it for the directory
// component.
bool PrivacyComponent::OnDirReply(const WindowMessage& msg) {
    // Looks at look-up answers on their way to the directory component: field 7 of a 'g' is the
    // call key of the person found.
    if (msg.id != kWmDirReply || msg.data.isEmpty() || msg.data[0] != 'g') return false;
    const QString text = QString::fromUtf8(msg.data);
    QString email, key;
    GetField(text, 1, email);
    // Field 1 still begins with the command letter, so "gann" becomes "ann".
    email = email.mid(1);
    GetField(text, 7, key);
    if (key.isEmpty()) return false;
    // Text that is not a key is passed over, and a key already known for that person stays.
    auto k = secure::KeyFromText(key.toLatin1());
    if (!k) return false;
    if (keysByEmail_.size() >= kMaxKnownKeys) keysByEmail_.clear();
    // A newer answer replaces the older key. OnCallerIdSent looks the e-mail up by exact spelling.
    keysByEmail_.insert(email, *k);
    return false;
}

// ---- the calls --------------------------------------------------------------------------------

void PrivacyComponent::AddCallerFeature(QByteArray& callerId) {
    // "name;e-mail;version;" then the empty capability field 4 (older telephones keep field 4
    // as the text their conference check reads) and one field per feature, each with its ';'.
    if (callerId.count(';') < 4) callerId += ';';
    // A caller ID "Ann;ann;1;" has three semicolons, so it first gains the empty field 4 and
    // becomes "Ann;ann;1;;", then the capability and its semicolon follow. One that already has
    // four only gets the capability.
    callerId += QByteArray(secure::kCallCapability) + ';';
}

// Null for a number other than 1 or 2 and for a line without a handshake. The pointer must not be
// kept, as the session is destroyed when the line ends or a new call starts on it.
const secure::CallSession* PrivacyComponent::Session(int line) const {
    if (line < 1 || line > 2) return nullptr;
    return lines_[static_cast<size_t>(line)].session.get();
}

// Starts the caller's side on a fresh record, so nothing of an earlier call on the line carries
// over. Only the generation is kept: it counts ended calls, and Inbound compares it to notice a
// hang-up.
void PrivacyComponent::OnCallerIdSent(int line) {
    if (line < 1 || line > 2) return;
    Line& l = lines_[static_cast<size_t>(line)];
    const LineRecord& r = dlg_.line(line);
    const std::uint64_t generation = l.generation;
    l = Line();
    l.generation = generation;
    l.session =
        std::make_unique<secure::CallSession>(secure::CallSession::Role::Caller, Identity());
    // Empty when the directory named no key for this e-mail; BecamePrivate then has nothing to
    // compare and BecameClear does not warn on that ground.
    l.expected = keysByEmail_.value(r.email);
    Log(QStringLiteral("Line %1: asking %2 for a private call%3")
            .arg(line)
            .arg(r.peerAddress, l.expected.isEmpty()
                                    ? QString()
                                    : QStringLiteral(" (the directory gave the call key %1)")
                                          .arg(QString::fromLatin1(secure::KeyText(l.expected)))));
    UpdateMark();
}

// Writes straight to the connection without passing Outbound, which would try to seal the
// handshake's own messages. A failed send is logged and nothing more.
void PrivacyComponent::SendRaw(int line, const QByteArray& bytes) {
    const SendResult sent = PeerSender::Send(dlg_.line(line).connection, bytes);
    if (sent.Failed())
        Log(QStringLiteral("Line %1: handshake not sent: %2").arg(line).arg(sent.error));
}

// Hanging up can reset the line's record and destroy its session, so a caller must afterwards
// return or use only copies taken before.
void PrivacyComponent::Fail(int line, const QString& why) {
    Log(QStringLiteral("Line %1: the call is ended: %2").arg(line).arg(why));
    if (dlg_.ext.hangUp) dlg_.ext.hangUp(line);
}

// Without a session, a read either opens the callee's handshake or goes to the walk as stream
// bytes. With one, the session takes the bytes and its results are handled in a fixed order:
// replies sent, failure, change of state, then the opened data.
void PrivacyComponent::Inbound(int line, QByteArrayView read,
                               const std::function<void(QByteArrayView, bool)>& walk) {
    if (line < 1 || line > 2) return;
    Line& l = lines_[static_cast<size_t>(line)];
    // The walk and BecamePrivate can end the call, and OnLineEnded then raises the generation and
    // empties the record behind `l`. After each of them the numbers are compared, and a difference
    // means neither `l` nor its session may be used for this read any more.
    const std::uint64_t generation = l.generation;
    const LineRecord& r = dlg_.line(line);
    if (!l.session) {
        // Only a call that came in, is still being set up and is not already settled as clear can
        // start a handshake here. The check for an empty read protects the access to its first
        // byte.
        if (!l.clear && r.outgoing == 0 && r.state == kStateCalling && !read.isEmpty()) {
            // The first read of a call accepted here: a caller of this version asks for the
            // handshake in its caller ID; it rings once the handshake is done.
            const auto type = static_cast<std::uint8_t>(read[0]);
            if (type == kMsgCallerId || type == kMsgConfCallerId) {
                const CallerIdMessage m = ParseCallerId(read.sliced(1));
                if (m.features.contains(QLatin1String(secure::kCallCapability))) {
                    l.session = std::make_unique<secure::CallSession>(
                        secure::CallSession::Role::Callee, Identity());
                    // The caller ID is held back until the handshake is done. CheckContactKey
                    // takes the caller's e-mail from it, and afterwards the walk gets it as a
                    // whole message.
                    l.stash = read.toByteArray();
                    Log(QStringLiteral("Line %1: private call asked for").arg(line));
                    SendRaw(line, l.session->Start());
                    UpdateMark();
                    return;
                }
                // Sets the clear flag, so later reads of this call go directly to the walk.
                BecameClear(line, m.email);
            }
        }
        walk(read, false);
        return;
    }
    secure::CallSession::Output out = l.session->Feed(read);
    // Replies go out before the failure check, while the connection is still open, so the peer
    // also gets what a failing session had to say.
    for (const QByteArray& m : out.send) SendRaw(line, m);
    if (out.failed) return Fail(line, out.why);
    if (out.becameClear) BecameClear(line);
    if (out.becamePrivate) {
        BecamePrivate(line);
        if (l.generation != generation) return;
        // The held caller ID goes first, so that call control knows the caller before any record
        // that arrived in the same read. It is taken out of the line before the walk, which
        // therefore cannot see it twice. This must follow BecamePrivate, which still needs it.
        if (!l.stash.isEmpty()) {
            const QByteArray callerId = std::exchange(l.stash, QByteArray());
            walk(callerId, true);
            if (l.generation != generation) return;
        }
    }
    // Opened records are whole messages; a session that turned clear hands on stream bytes.
    const bool records = l.session->IsPrivate();
    // The pieces belong to the local result and outlive the line's record. If one of them ends the
    // call, those after it are dropped.
    for (const QByteArray& d : out.deliver) {
        walk(d, records);
        if (l.generation != generation) return;
    }
}

// Decides whether the proven key is acceptable. A mismatch with the directory's key ends the call,
// while a mismatch with the contact's remembered key only changes the mark. On incoming calls the
// first test is skipped, since only OnCallerIdSent fills in the expected key.
void PrivacyComponent::BecamePrivate(int line) {
    Line& l = lines_[static_cast<size_t>(line)];
    const QByteArray peer = l.session->PeerKey();
    if (!l.expected.isEmpty() && !secure::SameBytes(l.expected, peer)) {
        const LineRecord& r = dlg_.line(line);
        const QString who = r.name.isEmpty() ? r.email : r.name;
        Log(QStringLiteral("Line %1: the telephone that answered proved the call key %2, not "
                           "%3's %4")
                .arg(line)
                .arg(QString::fromLatin1(secure::KeyText(peer)), who,
                     QString::fromLatin1(secure::KeyText(l.expected))));
        // Hangs up before showing the box, so the call does not stay open until the user answers
        // it. The name in the text is a copy and survives the reset of the line.
        Fail(line, QStringLiteral("not the telephone the directory named"));
        if (CallControl* calls = Calls())
            calls->MessageBox(QStringLiteral("The telephone that answered could not prove that "
                                             "it is %1's.\nSomeone may be in between: the call "
                                             "was ended.")
                                  .arg(who),
                              QStringLiteral("Halvern"), MB_OK | MB_ICONWARNING);
        return;
    }
    Log(QStringLiteral("Line %1: private, code %2, peer key %3")
            .arg(line)
            .arg(l.session->Sas(), QString::fromLatin1(secure::KeyText(peer))));
    // Has to precede the mark's update, which reads the changed key noted here.
    CheckContactKey(line);
    UpdateMark();
}

// Looks the e-mail up without regard to case and takes the first match. Both results are written
// only when it returns true; an entry without a name gives the e-mail in its place.
bool PrivacyComponent::FindContact(const QString& email, QString* name, QString* keysPath) {
    if (!email.contains(QLatin1Char('@'))) return false;  // a call by address names nobody
    // Only the people on the speed dial list: a caller cannot fill the file with names.
    const QDir folder(dlg_.installDir());
    NamesFileContent names;
    NamesFile::Load(folder.filePath(QString::fromLatin1(NamesFile::kFileName)), &names);
    for (const NameLine& n : names.entries)
        if (n.email.compare(email, Qt::CaseInsensitive) == 0) {
            *name = n.name.isEmpty() ? email : n.name;
            *keysPath = folder.filePath(QString::fromLatin1(secure::ContactKeys::kFileName));
            return true;
        }
    return false;
}

// Compares the proven key with the one remembered for this contact. An unknown e-mail or an
// unreadable key file leaves the call as it is.
void PrivacyComponent::CheckContactKey(int line) {
    Line& l = lines_[static_cast<size_t>(line)];
    const LineRecord& r = dlg_.line(line);
    // Who the peer says it is: the e-mail dialled, or the caller ID's (still held back).
    QString email = r.email;
    if (l.session->role() == secure::CallSession::Role::Callee) {
        // At least the type byte and one more are needed; the type byte is cut off before parsing,
        // as in Inbound.
        if (l.stash.size() < 2) return;
        email = ParseCallerId(QByteArrayView(l.stash).sliced(1)).email;
    }
    QString who, path;
    if (!FindContact(email, &who, &path)) return;
    const QByteArray peer = l.session->PeerKey();
    secure::ContactKeys keys(path);
    // Stops here on an unreadable file, so that a known contact is not taken for a new one and
    // stored over.
    if (!keys.Load()) {
        Log(QStringLiteral("Line %1: %2 cannot be read: %3's call key is not checked")
                .arg(line)
                .arg(keys.Path(), email));
        return;
    }
    switch (keys.Compare(email, peer)) {
        case secure::ContactKeys::Seen::First:
            Log(keys.Remember(email, peer)
                    ? QStringLiteral("Line %1: %2's call key remembered").arg(line).arg(email)
                    : QStringLiteral("Line %1: %2's call key cannot be remembered in %3")
                          .arg(line)
                          .arg(email, keys.Path()));
            break;
        case secure::ContactKeys::Seen::Same:
            Log(QStringLiteral("Line %1: the call key is the one remembered for %2")
                    .arg(line)
                    .arg(email));
            break;
        case secure::ContactKeys::Seen::Changed:
            // The new key is not stored yet. A non-empty changedFrom is what makes the mark say
            // "Not verified" and what lets OnLineEnded store the key if the call was taken.
            l.contact = email.toLower();
            l.contactName = who;
            l.changedFrom = *keys.Find(email);
            Log(QStringLiteral("Line %1: %2's call key has changed: remembered %3, proven %4. "
                               "The call is not verified: compare the code %5 with %6")
                    .arg(line)
                    .arg(email, QString::fromLatin1(secure::KeyText(l.changedFrom)),
                         QString::fromLatin1(secure::KeyText(peer)), l.session->Sas(), who));
            break;
    }
}

// Settles the line as unencrypted and decides whether that is surprising: either the directory
// gave a key for the person dialled, or a key is remembered for the contact. The call goes on in
// both cases; only the log and the mark differ.
void PrivacyComponent::BecameClear(int line, const QString& callerEmail) {
    Line& l = lines_[static_cast<size_t>(line)];
    l.clear = true;
    l.warned = !l.expected.isEmpty();
    QString why =
        l.warned ? QStringLiteral(" (yet the directory gave a call key for it)") : QString();
    // A contact whose telephone made private calls before: someone may have stripped the offer
    // (or the contact went back to an older telephone). Said, not refused.
    QString who, path;
    // For a call made here the e-mail is the one dialled. A callee has no such record yet and
    // relies on the e-mail its caller ID gave.
    const QString email = l.session && l.session->role() == secure::CallSession::Role::Caller
                              ? dlg_.line(line).email
                              : callerEmail;
    if (!l.warned && FindContact(email, &who, &path)) {
        secure::ContactKeys keys(path);
        if (keys.Load() && keys.Find(email)) {
            l.warned = true;
            why = QStringLiteral(" (yet %1's telephone made private calls before)").arg(email);
        }
    }
    Log(QStringLiteral("Line %1: %2%3").arg(line).arg(kNotPrivate, why));
    UpdateMark();
}

// True means that `message` may be sent as it now stands: untouched without a session, otherwise
// replaced by what the session made of it. An empty result from Seal means not yet, and the
// message is left unchanged.
bool PrivacyComponent::Outbound(int line, QByteArray& message) {
    if (line < 1 || line > 2) return true;
    Line& l = lines_[static_cast<size_t>(line)];
    if (!l.session) return true;
    QByteArray sealed = l.session->Seal(message);
    if (sealed.isEmpty()) {
        Log(QStringLiteral("Line %1: message of type %2 held back: the call is not secured yet")
                .arg(line)
                .arg(message.isEmpty() ? -1 : static_cast<std::uint8_t>(message[0])));
        return false;
    }
    message = std::move(sealed);
    return true;
}

// Must run while the line record still holds the state of the call, because that state decides
// whether a changed key is accepted. Everything that reads the session comes before the reset.
void PrivacyComponent::OnLineEnded(int line) {
    if (line < 1 || line > 2) return;
    Line& l = lines_[static_cast<size_t>(line)];
    if (l.session && l.session->IsPrivate()) {
        const secure::SessionCounters& c = l.session->counters();
        // Dropped is the sum of the other two: 3 that did not open and 2 replayed are logged as
        // dropped 5 (replayed 2, did not open 3).
        Log(QStringLiteral("Line %1: voice datagrams opened %2, dropped %3 (replayed %4, did "
                           "not open %5), control records %6")
                .arg(line)
                .arg(c.datagramsOpened)
                .arg(c.datagramsBad + c.datagramsReplayed)
                .arg(c.datagramsReplayed)
                .arg(c.datagramsBad)
                .arg(c.recordsOpened));
    }
    // A call taken while the mark said the contact's key had changed: the user has seen it, the
    // new key is the contact's from now on. A call not taken says it again next time.
    const int state = dlg_.line(line).state & 0xff;
    if (!l.changedFrom.isEmpty() && l.session && l.session->IsPrivate() &&
        (state == kStateTalking || state == kStateConference)) {
        secure::ContactKeys keys(
            QDir(dlg_.installDir()).filePath(QString::fromLatin1(secure::ContactKeys::kFileName)));
        if (keys.Load() && keys.Remember(l.contact, l.session->PeerKey()))
            Log(QStringLiteral("Line %1: %2's new call key remembered (the call was taken with "
                               "the change shown)")
                    .arg(line)
                    .arg(l.contact));
    }
    // The count goes up by one across the reset, say from 4 to 5, so an Inbound call further up
    // the stack that noted 4 sees that its call is over.
    const std::uint64_t generation = l.generation + 1;
    l = Line();
    l.generation = generation;
    UpdateMark();
}

// ---- voice datagrams --------------------------------------------------------------------------

int PrivacyComponent::LineOf(const QHostAddress& address) const {
    const QString text = address.toString();
    for (int line = 1; line <= 2; ++line) {
        const LineRecord& r = dlg_.line(line);
        if (r.state != kStateIdle && !r.peerAddress.isEmpty() && r.peerAddress == text) return line;
    }
    return 0;
}

// False tells the socket to send the datagram as it is, true to send `wire` instead. A peer on no
// line, or on a line without a session or settled as clear, gets the plain bytes.
bool PrivacyComponent::Protect(const QHostAddress& to, quint16, QByteArrayView plain,
                               QByteArray* wire) {
    if (plain.size() <= 1) return false;  // the port probe goes as it is
    const int line = LineOf(to);
    if (line == 0) return false;
    secure::CallSession* s = lines_[static_cast<size_t>(line)].session.get();
    if (!s || s->state() == secure::CallSession::State::Clear) return false;
    // Private: sealed. In the handshake or failed: nothing leaves.
    *wire = s->SealDatagram(plain);
    return true;
}

// The receiving counterpart of Protect, with the same cases passed through. On a line with a
// session that is not clear, whatever does not open is dropped, so plain voice cannot slip into a
// private call.
IDatagramGuard::Verdict PrivacyComponent::Unprotect(const QHostAddress& from, quint16,
                                                    QByteArrayView wire, QByteArray* plain) {
    if (wire.size() <= 1) return Verdict::Pass;
    const int line = LineOf(from);
    if (line == 0) return Verdict::Pass;
    secure::CallSession* s = lines_[static_cast<size_t>(line)].session.get();
    if (!s || s->state() == secure::CallSession::State::Clear) return Verdict::Pass;
    if (s->OpenDatagram(wire, plain) == secure::CallSession::Opened::Ok) return Verdict::Opened;
    return Verdict::Drop;
}

// ---- the mark -----------------------------------------------------------------------------------

QString PrivacyComponent::MarkText() const {
    QStringList parts;
    int shown = 0;
    for (int line = 1; line <= 2; ++line) {
        const Line& l = lines_[static_cast<size_t>(line)];
        QString text;
        // Tested before the ordinary private case, which such a line would also satisfy and which
        // would hide the warning.
        if (l.session && l.session->IsPrivate() && !l.changedFrom.isEmpty())
            text = QStringLiteral("\u26A0 Not verified: %1's key has changed, code %2")
                       .arg(l.contactName, l.session->Sas());
        else if (l.session && l.session->IsPrivate())
            text = QStringLiteral("\U0001F512 Private, code %1").arg(l.session->Sas());
        else if (l.clear || (l.session && l.session->state() == secure::CallSession::State::Clear))
            text =
                l.warned ? kNotPrivate + QStringLiteral(" (expected a private one)") : kNotPrivate;
        else if (l.session && (l.session->role() == secure::CallSession::Role::Callee ||
                               l.session->state() != secure::CallSession::State::AwaitCommit))
            // (A caller still waiting for the callee's first word shows nothing yet: an older
            // telephone says nothing until it answers.)
            text = QStringLiteral("Securing the call...");
        if (text.isEmpty()) continue;
        ++shown;
        parts << QStringLiteral("Line %1: %2").arg(line).arg(text);
    }
    if (shown == 1) {
        // One line: without its number.
        QString only = parts.front();
        return only.mid(only.indexOf(QLatin1String(": ")) + 2);
    }
    return parts.join(QStringLiteral("  \u00B7  "));
}

// Rebuilds text, tip and place from the line records, so it has to be called after each change to
// them. There is no mark when privacy is switched off.
void PrivacyComponent::UpdateMark() {
    if (!mark_) return;
    const QString text = MarkText();
    mark_->setText(text);
    // What a changed key means, in words, where the mark has no room for them.
    QString tip;
    for (int line = 1; line <= 2; ++line) {
        const Line& l = lines_[static_cast<size_t>(line)];
        if (l.changedFrom.isEmpty() || !l.session || !l.session->IsPrivate()) continue;
        tip = QStringLiteral(
                  "%1's telephone proved another call key than the one this "
                  "telephone remembers from earlier calls. %1 may have a new computer "
                  "or may have installed Halvern again, or someone may be in between.\n"
                  "Read the code %2 to each other: when it is the same on both sides, "
                  "nobody is in between.")
                  .arg(l.contactName, l.session->Sas());
    }
    // Set even when empty, so that the explanation from an earlier call disappears.
    mark_->setToolTip(tip);
    if (text.isEmpty()) {
        mark_->hide();
        return;
    }
    // Over the right end of the status line.
    if (QWidget* status = dlg_.Control(ids::kStatusLine)) {
        const QRect g = status->geometry();
        mark_->adjustSize();
        const int w = std::min(mark_->width(), g.width());
        // QRect's right() is the last column inside, hence the + 1. A status line from 10 with
        // width 200 ends at 209, so a mark 80 wide starts at 130 and ends flush with it.
        mark_->setGeometry(g.right() - w + 1, g.top(), w, g.height());
    }
    mark_->show();
    // The mark overlaps the status line and must be stacked above it to be seen.
    mark_->raise();
}

}  // namespace hvn
