// hvnd's download options: the installer and the port are taken, bad values refused, and hvnd
// serves the installer on that port.
#include "UpdateTestSupport.h"
#include "server/HvndOptions.h"
#include "server/HvndServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Follows the download options of hvnd from the command line to the bytes a client receives. One
// test only parses, looking at values, defaults and refusals. The other passes parsed options to
// HvndServer and lets CDownload fetch the installer from it, so parsing and Start must both
// succeed before the client begins.
TEST(HvndDownloadOptions, AreParsedAndChecked) {
    server::HvndOptions o;
    QString error;
    ASSERT_TRUE(server::ParseHvndOptions({"--bind", "127.0.0.1", "--home", "/tmp/x", "--installer",
                                          "/srv/h.run", "--download-port", "8080"},
                                         &o, &error))
        << error.toStdString();
    EXPECT_EQ(o.installer, "/srv/h.run");
    EXPECT_EQ(o.downloadPort, 8080);
    // The same object is parsed into again: without the two options they return to empty and 80,
    // and nothing of the earlier call remains.
    ASSERT_TRUE(server::ParseHvndOptions({"--bind", "127.0.0.1", "--home", "/tmp/x"}, &o, &error));
    EXPECT_TRUE(o.installer.isEmpty());
    EXPECT_EQ(o.downloadPort, 80);
    // 0 and 65536 lie just outside the valid ports 1 to 65535. An installer option with an empty
    // value and one with no value at all are separate cases.
    for (const QStringList& bad :
         {QStringList{"--download-port", "0"}, QStringList{"--download-port", "65536"},
          QStringList{"--download-port", "x"}, QStringList{"--installer", ""},
          QStringList{"--installer"}}) {
        // Each bad option is added to a line that parses on its own, so the refusal can only come
        // from the addition.
        EXPECT_FALSE(server::ParseHvndOptions(
            QStringList{"--bind", "127.0.0.1", "--home", "/tmp/x"} + bad, &o, &error))
            << bad.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(HvndDownloadOptions, HvndServesTheInstallerOnItsPort) {
    test::App();
    QTemporaryDir dir;
    const QString file = dir.filePath("h.run");
    {
        // The inner block closes the file, which flushes it, before hvnd reads it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1500, 'h'));
    }
    test::WriteManifestFiles(file, QByteArray(1500, 'h'), 1, 2, 0);
    // The parser refuses port 0, so a free port is found by listening on 0 and noting the number.
    // The probe must be closed before hvnd can bind it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress("127.0.0.91"), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    server::HvndOptions o;
    QString error;
    ASSERT_TRUE(server::ParseHvndOptions(
        {"--bind", "127.0.0.91", "--home", dir.filePath("home"), "--port", "17770", "--installer",
         file, "--download-port", QString::number(port), "--log-level", "0"},
        &o, &error));
    server::HvndServer hvnd(o);
    ASSERT_TRUE(hvnd.Start(&error)) << error.toStdString();

    QTemporaryDir home;
    test::RecordingOwner owner;
    std::array<std::uint8_t, 3> available{1, 2, 0};
    std::uint32_t stamp = 0;
    CDownload d(CDownload::Variant::Telephone, {"127.0.0.91", port}, home.path());
    d.SetAvailableVersion(&available);
    d.SetProgramVersion(1, 1, 2);
    d.SetPublisherKey(test::TestPublisherKey());
    d.Start(&owner, false, &stamp);
    ASSERT_TRUE(test::TickUntil(d, [&] { return d.IsDone() || d.state() < 0; }));
    EXPECT_TRUE(d.IsDone());
    QFile got(QDir(home.path()).filePath("update.run"));
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), QByteArray(1500, 'h'));
    hvnd.Stop();
}

}  // namespace
}  // namespace hvn
