// Privacy between real telephones (hvn processes under Xvfb, WAV-file sound cards) and a real
// hvnd, with a recording observer on the path: every packet on the loopback interface of the
// test's network namespace. Telephones of this version log in without the password on the wire
// and call each other privately (the same code on both sides; neither password, nor chat text,
// nor the voice frames in what the observer holds); older telephones (Private set to 0, which
// makes this version speak exactly as they do) call new ones and are called by them, in the
// clear and marked so, and there the observer finds everything, which shows that it looks in
// the right places.
#include "secure/CallSession.h"
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/HvndProcess.h"
#include "tests/support/PacketCapture.h"

#include <QHash>
#include <QRegularExpression>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(HVN_PATH) && defined(HVND_PATH)

namespace hvn::test {
namespace {

constexpr std::uint8_t kScrambleKey = 90;  // the directory datagrams' default scramble key
constexpr double kPitch = 500;             // 16 samples a period: every GSM block alike
// The answering side's tone (8 samples a period, every block alike too). Not the caller's: each
// telephone's echo canceller takes what its speaker plays for the echo to remove from its
// microphone, and the same steady tone at both ends is exactly what an echo looks like.
constexpr double kAnswerPitch = 1000;

class Phone : public PhoneProcess {
  public:
    QString name, password;
    QString In() const { return home.filePath(QStringLiteral("in.wav")); }
    QString Out() const { return home.filePath(QStringLiteral("out.wav")); }
    bool Start(Display& display, const QString& bind, const QString& who, const QString& pw,
               const QString& dirServer, bool privateOn, double pitch) {
        address = bind;
        name = who;
        password = pw;
        // A steady tone: once the encoder has settled every 65-byte block it sends is the same.
        QByteArray tone(8000 * 60, '\0');
        for (int i = 0; i < tone.size(); ++i)
            tone[i] =
                static_cast<char>(128 + std::lround(60 * std::sin(2 * M_PI * pitch * i / 8000)));
        if (!WriteVoiceWav(In(), tone)) return false;
        const bool set =
            Set("name", "sz", who) && Set("email", "sz", who.toLower() + "@example.org") &&
            Set("pw", "sz", pw) && Set("Install", "sz", "0") && Set("DIRServer", "sz", dirServer) &&
            Set("SKNServer", "sz", dirServer) && Set("in", "dword", "20000") &&
            Set("out", "dword", "40000") && Set("level", "dword", "127") &&
            Set("jitter", "dword", "250") && Set("QuickHelp", "dword", "0") &&
            Set("Private", "dword", privateOn ? "1" : "0") &&
            // GSM between all of them: the observer below decodes GSM.
            Set("WidebandVoice", "sz", "0");
        if (!set) return false;
        return Launch(display, bind, QStringLiteral("file:%1,%2").arg(In(), Out())) &&
               WaitForMainWindow(display);
    }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
    // The five-digit code of the last private call in the log.
    QString Code() const {
        static const QRegularExpression re(
            QStringLiteral("PRIVACY: Line 1: private, code (\\d{5})"));
        QString code;
        for (auto it = re.globalMatch(Log()); it.hasNext();) code = it.next().captured(1);
        return code;
    }
    // What the chat window received, from the log's hexadecimal dumps.
    QByteArray ChatReceived() const {
        static const QRegularExpression re(
            QStringLiteral("PROCESSPENDINGDATA\\(CHAT\\): ([0-9a-f]*)"));
        QByteArray out;
        for (auto it = re.globalMatch(Log()); it.hasNext();)
            out += QByteArray::fromHex(it.next().captured(1).toLatin1());
        return out;
    }
    ~Phone() { Stop(); }
};

QByteArray Scrambled(const QString& text) {
    QByteArray b = text.toUtf8();
    for (char& c : b) c = static_cast<char>(c ^ kScrambleKey);
    return b;
}

// What an observer hears when it decodes the datagrams as the voice layout says (GSM 06.10
// blocks of 65 bytes from `offset` on): 8-bit voice samples.
QByteArray ObserverHears(const std::vector<QByteArray>& datagrams, int offset) {
    gsm dec = gsm_create();
    int one = 1;
    gsm_option(dec, GSM_OPT_WAV49, &one);
    QByteArray out;
    gsm_signal pcm[160];
    gsm_byte block[65];
    for (const QByteArray& d : datagrams)
        for (qsizetype at = offset; at + 65 <= d.size(); at += 65) {
            std::memcpy(block, d.constData() + at, 65);
            for (int half = 0; half < 2; ++half) {
                gsm_decode(dec, block + half * 33, pcm);
                for (int i = 0; i < 160; ++i)
                    out.append(static_cast<char>(std::clamp((pcm[i] + 128) >> 8, -128, 127) + 128));
            }
        }
    gsm_destroy(dec);
    return out;
}

class PrivateCallsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        if (!capture.Start()) GTEST_SKIP() << "a packet socket needs root";
        ASSERT_TRUE(display.Start());
        ASSERT_TRUE(
            hvnd.Start(Address(1), 7770,
                       {"--home", hvndHome.path(), "--keepalive", "10000", "--log-level", "2"}))
            << hvnd.Log().toStdString();
    }
    std::unique_ptr<Phone> StartPhone(int n, const QString& who, bool privateOn,
                                      double pitch = kPitch) {
        auto p = std::make_unique<Phone>();
        EXPECT_TRUE(p->Start(display, Address(n), who,
                             who.toLower() + "-Secret-" + QString::number(n * 11), Address(1),
                             privateOn, pitch))
            << p->Log().toStdString();
        display.Xdo({"windowmove", p->mainWindow, QString::number((n - 2) * 250), "0"});
        EXPECT_TRUE(p->WaitForLog("SETONLINE: Online", 20000)) << p->Log().toStdString();
        return p;
    }
    // `from` calls `to` by address and `to` answers; true once both talk.
    bool Call(Phone& from, Phone& to) {
        const int answered = from.Count("Call answered on Line 1");
        if (!DialByAddress(display, from, to.address) || !Answer(display, to)) return false;
        return WaitFor([&] { return from.Count("Call answered on Line 1") > answered; }, 15000);
    }
    void Type(Phone& p, const QString& text) {
        display.Keys(p.mainWindow, {"keydown", "alt", "key", "t", "keyup", "alt"});
        const QString chat = display.WaitForWindow("Type Here To The Other Party", p.pid());
        ASSERT_FALSE(chat.isEmpty());
        display.Keys(chat, {"type", "--delay", "30", text});
    }
    void HangUpBoth(Phone& a, Phone& b) {
        const int ended = b.Count("HANGUP: Hanging Up Line 1");
        HangUp(display, a);
        EXPECT_TRUE(WaitFor([&] { return b.Count("HANGUP: Hanging Up Line 1") > ended; }, 10000));
    }

    PacketCapture capture;
    Display display;
    QTemporaryDir hvndHome;
    HvndProcess hvnd;
};

TEST_F(PrivateCallsE2E, AnObserverFindsNoPasswordChatOrVoiceOfPrivateCallsAndOldOnesStillWork) {
    auto ann = StartPhone(2, "Ann", true);
    auto bob = StartPhone(3, "Bob", true, kAnswerPitch);
    auto cy = StartPhone(4, "Cy", true, kAnswerPitch);
    auto old = StartPhone(5, "Old", false);

    // Ann calls Bob: private, the same code on both sides, the lock in both call windows.
    ASSERT_TRUE(Call(*ann, *bob)) << ann->Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return !bob->Code().isEmpty(); }, 5000)) << bob->Log().toStdString();
    EXPECT_EQ(ann->Code(), bob->Code());
    const QString annChat = "meet me at the old mill at nine";
    Type(*ann, annChat);
    EXPECT_TRUE(WaitFor([&] { return bob->ChatReceived().contains(annChat.toUtf8()); }, 15000))
        << bob->ChatReceived().toStdString();
    QThread::msleep(4000);  // voice
    HangUpBoth(*ann, *bob);

    // An older telephone calls Cy: in the clear, and Cy says so.
    ASSERT_TRUE(Call(*old, *cy)) << old->Log().toStdString();
    EXPECT_TRUE(cy->WaitForLog("PRIVACY: Line 1: This call is not private"))
        << cy->Log().toStdString();
    const QString oldChat = "see you by the bridge";
    Type(*old, oldChat);
    EXPECT_TRUE(WaitFor([&] { return cy->ChatReceived().contains(oldChat.toUtf8()); }, 15000));
    QThread::msleep(4000);
    HangUpBoth(*old, *cy);

    // Ann calls the older telephone: in the clear too, and Ann says so.
    ASSERT_TRUE(Call(*ann, *old)) << ann->Log().toStdString();
    EXPECT_TRUE(ann->WaitForLog("PRIVACY: Line 1: This call is not private"))
        << ann->Log().toStdString();
    HangUpBoth(*ann, *old);
    bob->Stop();  // its output file is complete
    capture.Stop();

    // The logins: the private ones left no password on the wire, plain or scrambled; the old
    // one did (the observer reads it).
    for (Phone* p : {ann.get(), bob.get(), cy.get()}) {
        EXPECT_FALSE(capture.Anywhere(p->password.toUtf8())) << p->name.toStdString();
        EXPECT_FALSE(capture.Anywhere(Scrambled(p->password))) << p->name.toStdString();
    }
    EXPECT_TRUE(capture.Anywhere(Scrambled(old->password)));
    // Nor is a password in any log.
    for (Phone* p : {ann.get(), bob.get(), cy.get(), old.get()})
        EXPECT_FALSE(p->Log().contains(p->password)) << p->name.toStdString();
    EXPECT_FALSE(hvnd.Log().contains(ann->password));

    // The observer sends Ann's recorded login again, from her address: hvnd refuses it.
    QByteArray login;
    for (const QByteArray& d : capture.Datagrams(ann->address, Address(1)))
        if (d.startsWith('z')) login = d;
    ASSERT_FALSE(login.isEmpty());
    QUdpSocket replay;
    ASSERT_TRUE(replay.bind(QHostAddress(ann->address), 0));
    replay.writeDatagram(login, QHostAddress(Address(1)), 7770);
    EXPECT_TRUE(hvnd.WaitForLog(
        QStringLiteral("z %1:%2: sealed request refused").arg(ann->address).arg(replay.localPort()),
        5000))
        << hvnd.Log().toStdString();
    EXPECT_TRUE(hvnd.Log().contains("r " + Address(5))) << hvnd.Log().toStdString();

    // The chat: keystrokes travel as chat messages (type 7); without their type bytes the text
    // reads straight off an old call's stream, not off a private one's.
    auto text = [](QByteArray stream) { return stream.replace('\x07', QByteArray()); };
    EXPECT_TRUE(text(capture.TcpStream(old->address, cy->address)).contains(oldChat.toUtf8()));
    const QByteArray privateStream = capture.TcpStream(ann->address, bob->address);
    ASSERT_GT(privateStream.size(), 200);
    EXPECT_FALSE(text(privateStream).contains(annChat.toUtf8()));
    // (The caller ID goes first and in the clear: who calls whom is not hidden.)
    EXPECT_TRUE(
        privateStream.startsWith("\x01"
                                 "Ann;ann@example.org;1.1.2;;"));
    EXPECT_TRUE(privateStream.left(100).contains(";hvs1;"));

    // The voice: decoding the old call's datagrams gives the caller's tone; decoding the
    // private call's, wherever the blocks are taken from, gives none of it. Each private
    // datagram is exactly the sealing's 24 bytes longer than the voice it carries.
    const auto oldVoice = capture.Datagrams(old->address, cy->address);
    ASSERT_GT(oldVoice.size(), 20u);
    const double oldShare = ShareAt(ObserverHears(oldVoice, 2), kPitch);
    std::printf("observer hears the old call's tone with share %.3f\n", oldShare);
    EXPECT_GT(oldShare, 0.3);
    const auto annVoice = capture.Datagrams(ann->address, bob->address);
    ASSERT_GT(annVoice.size(), 20u);
    for (int offset : {2, 8, 10, 24}) {
        const double share = ShareAt(ObserverHears(annVoice, offset), kPitch);
        std::printf("observer decoding the private call from byte %d: share %.3f\n", offset, share);
        EXPECT_LT(share, 0.05) << offset;
    }
    int sealedSizes = 0;
    for (const QByteArray& d : annVoice)
        if (d.size() > 1 && (d.size() - 2 - secure::kDatagramOverhead) % 65 == 0) ++sealedSizes;
    EXPECT_EQ(sealedSizes, static_cast<int>(annVoice.size()) - 1);  // all but the port probe
    // And Bob heard Ann: the tone is in what his telephone played.
    const QByteArray heard = ReadVoiceWav(bob->Out());
    ASSERT_GT(heard.size(), 8000);
    const double heardShare = ShareAt(heard, kPitch);
    std::printf("Bob hears Ann's tone with share %.3f\n", heardShare);
    EXPECT_GT(heardShare, 0.3);
}

}  // namespace
}  // namespace hvn::test

#endif
