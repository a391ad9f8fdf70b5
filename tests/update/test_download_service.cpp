// The download service of hvnd: its replies, and a whole download by the client through it.
#include "UpdateTestSupport.h"
#include "server/DownloadService.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::WriteFile;

// Exercises the download service on two levels: Reply is called directly with raw request lines,
// and later tests go through real loopback sockets. Before each test the fixture writes a
// 3010-byte installer into a temporary directory, and the tests add signature and manifest files
// beside it, named after the installer plus a suffix. Reply and Stamp work without Start. The
// socket tests bind port 0, so they must call Start before they ask port() where to connect.
class DownloadServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::App();
        file = QDir(dir.path()).filePath("halvern-1.2.0.run");
        // The header line is 10 bytes, so the whole file has 3010. The replies and the boundary
        // offsets below depend on that number.
        content = QByteArray("#!/bin/sh\n") + QByteArray(3000, 'p');
        WriteFile(file, content);
    }
    QTemporaryDir dir;
    QString file;
    QByteArray content;
};

TEST_F(DownloadServiceTest, AnswersTheTwoRequestsAndRefusesEverythingElse) {
    DownloadService svc({file});
    // The expected stamp comes from the service itself, so the table checks the form of the reply
    // and not how a stamp is computed.
    const QByteArray stamp = QByteArray::number(svc.Stamp());
    EXPECT_NE(svc.Stamp(), 0u);
    struct Case {
        QByteArray line, reply;
    };
    // At the end of the file, offset 3000 with len 1024 yields the 10 bytes that remain, offset
    // 3010 yields an empty reply, and 3011 is an error. A len of 1099511627776 does not fit in 32
    // bits. The last entry gives its length explicitly because its first byte is zero.
    const std::vector<Case> cases = {
        {"GET /skein/getfile.cgi?cmd=1&file=1", "F3010;" + stamp},
        {"GET /skein/getfile.cgi?cmd=1&file=1\r", "F3010;" + stamp},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=0&len=10", "#!/bin/sh\n"},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=3000&len=1024", QByteArray(10, 'p')},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=3010&len=1024", ""},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=3011&len=1024", "error"},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=-1&len=10", "error"},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=0&len=0", "error"},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=0&len=1099511627776", "error"},
        {"GET /skein/getfile.cgi?cmd=2&file=1&offset=0", "error"},
        {"GET /skein/getfile.cgi?cmd=2&file=2&offset=0&len=10", "error"},
        {"GET /skein/getfile.cgi?cmd=3&file=1", "error"},
        {"GET /../../etc/passwd", "error"},
        {"", "error"},
        {QByteArray("\x00\xff", 2), "error"},
    };
    for (const Case& c : cases) EXPECT_EQ(svc.Reply(c.line), c.reply) << c.line.toStdString();
}

TEST_F(DownloadServiceTest, TheStampFollowsTheContentAndTheSignatureIsServed) {
    // One service object is kept for the whole test while the files change, so every reply has to
    // reflect what is on disk at that moment.
    DownloadService svc({file});
    const std::uint32_t before = svc.Stamp();
    QByteArray pk, sk;
    ASSERT_TRUE(MakeKeyPair(&pk, &sk));
    const QByteArray sig = SignData(content, sk);
    WriteFile(file + ".sig", sig);
    EXPECT_EQ(svc.Reply("GET /skein/getfile.cgi?cmd=1&file=1"),
              "F3010;" + QByteArray::number(before) + ";" + sig.toHex());
    // A short signature file is not served.
    WriteFile(file + ".sig", sig.left(20));
    EXPECT_EQ(svc.Reply("GET /skein/getfile.cgi?cmd=1&file=1"),
              "F3010;" + QByteArray::number(before));
    // The signed manifest beside the installer follows, and it alone keeps the place of the
    // signature when that is missing.
    test::WriteManifestFiles(file, content, 1, 2, 0);
    QFile m(file + ".manifest"), ms(file + ".manifest.sig");
    ASSERT_TRUE(m.open(QIODevice::ReadOnly) && ms.open(QIODevice::ReadOnly));
    // The 20-byte .sig still lies there but counts as missing. Its field stays empty, hence the
    // two semicolons, so the manifest signature and the manifest keep their positions.
    EXPECT_EQ(svc.Reply("GET /skein/getfile.cgi?cmd=1&file=1"),
              "F3010;" + QByteArray::number(before) + ";;" + ms.readAll().toHex() + ";" +
                  m.readAll().toHex());
    QFile::remove(file + ".manifest");
    // The new content is as long as the old, so a stamp made from the size alone would not change.
    WriteFile(file, QByteArray("#!/bin/sh\n") + QByteArray(3000, 'q'));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Moves the modification time ten seconds ahead, so the file differs in time even if both
        // writes fall within one tick of the file clock.
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(10),
                                  QFileDevice::FileModificationTime));
    }
    EXPECT_NE(svc.Stamp(), before);
    QFile::remove(file);
    EXPECT_EQ(svc.Reply("GET /skein/getfile.cgi?cmd=1&file=1"), "error");
}

TEST_F(DownloadServiceTest, TheClientDownloadsThroughTheServiceOverLoopback) {
    const QByteArray pk = test::TestPublisherKey();
    WriteFile(file + ".sig", SignData(content, test::TestPublisher().second));
    test::WriteManifestFiles(file, content, 1, 2, 0);
    DownloadService::Options o{file};
    o.bind = QHostAddress("127.0.0.51");
    o.port = 0;
    DownloadService svc(o);
    ASSERT_TRUE(svc.Start());

    QTemporaryDir home;
    test::RecordingOwner owner;
    // The client is handed pointers to the version, the owner and the stamp. They are declared
    // before it and so outlive it.
    std::array<std::uint8_t, 3> available{1, 2, 0};
    std::uint32_t stamp = 0;
    CDownload d(CDownload::Variant::Telephone, {"127.0.0.51", svc.port()}, home.path());
    d.SetAvailableVersion(&available);
    d.SetProgramVersion(1, 1, 2);
    d.SetPublisherKey(test::TestPublisherKey());
    d.Start(&owner, false, &stamp);
    // A negative state ends the wait too, so a failed download is reported by the next check
    // instead of using up the whole wait.
    ASSERT_TRUE(test::TickUntil(d, [&] { return d.IsDone() || d.state() < 0; }));
    ASSERT_TRUE(d.IsDone());
    EXPECT_EQ(stamp, svc.Stamp());
    const QString got = QDir(home.path()).filePath("update.run");
    EXPECT_TRUE(VerifyInstaller(got, got + ".sig", pk));
    // 1001002 is version 1.1.2, the one the client was told it runs; 1.2.0 would be 1002000 and is
    // therefore newer.
    EXPECT_TRUE(
        VerifyUpdate(got, got + ".manifest", got + ".manifest.sig", pk, 1001002, nullptr, nullptr));
}

TEST_F(DownloadServiceTest, ASilentOrOverlongRequestGetsErrorAndTheConnectionCloses) {
    DownloadService::Options o{file};
    o.bind = QHostAddress("127.0.0.51");
    o.port = 0;
    o.requestTimeoutMs = 200;
    DownloadService svc(o);
    ASSERT_TRUE(svc.Start());
    // The empty entry sends nothing and runs into the 200 ms request timeout. The other sends 600
    // bytes without a line end.
    for (const QByteArray& send : {QByteArray(), QByteArray(600, 'G')}) {
        QTcpSocket s;
        s.connectToHost(QHostAddress("127.0.0.51"), svc.port());
        for (int i = 0; i < 200 && s.state() != QAbstractSocket::ConnectedState; ++i) test::Pump(5);
        ASSERT_EQ(s.state(), QAbstractSocket::ConnectedState);
        if (!send.isEmpty()) s.write(send);
        QByteArray got;
        // The number of turns is bounded, so a connection that is never closed fails the last
        // check instead of hanging the test.
        for (int i = 0; i < 200 && s.state() == QAbstractSocket::ConnectedState; ++i) {
            test::Pump(10);
            got += s.readAll();
        }
        got += s.readAll();
        EXPECT_EQ(got, "error");
        EXPECT_NE(s.state(), QAbstractSocket::ConnectedState);
    }
}

}  // namespace
}  // namespace hvn
