// The download client when a download server accepts a connection and closes it before the
// request went out (an overloaded server, a proxy giving up): on the in-process network, so that
// the close surely arrives before the next tick sends the request.
#include "UpdateTestSupport.h"
#include "platform/MemoryNetwork.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace hvn {
namespace {

struct EarlyClose {
    const char* name;
    int closedConnection;  // 0: file information, 1: first data piece, 3: the final check
    int connections;       // all told: the four of a download, the one closed early, and the
                           // file information asked again after a data piece
};

void PrintTo(const EarlyClose& c, std::ostream* os) {
    *os << c.name;
}

class DownloadEarlyClose : public ::testing::TestWithParam<EarlyClose> {};

TEST_P(DownloadEarlyClose, TheNextServerIsAskedAndTheDownloadFinishes) {
    test::App();
    MemoryNetwork net;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray content(2000, '\0');
    for (int i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
    test::FixedResolver resolver;
    resolver.addresses = {QHostAddress("10.0.0.1"), QHostAddress("10.0.0.2")};
    test::RecordingOwner owner;
    std::array<std::uint8_t, 3> available{1, 2, 0};
    std::uint32_t stamp = 0;
    CDownload d(CDownload::Variant::Telephone, DownloadServer{"dl.test", 8080}, dir.path(),
                resolver.Get());
    d.SetAvailableVersion(&available);
    d.SetProgramVersion(1, 1, 2);
    d.SetPublisherKey(test::TestPublisherKey());
    ASSERT_EQ(d.Start(&owner, false, &stamp), 0);

    int connections = 0;
    std::vector<int> open;
    for (int tick = 0; tick < 300 && !d.IsDone() && d.state() >= 0; ++tick) {
        d.Step(1);
        test::Pump(1);
        for (int id : net.PendingConnects()) {
            net.AnswerConnect(id);
            if (connections++ == GetParam().closedConnection)
                net.CloseIn(id);  // before the client could send anything
            else
                open.push_back(id);
        }
        test::Pump(1);
        for (int id : open) {
            const QByteArray request = net.TakeOut(id);
            if (request.isEmpty()) continue;
            const QUrlQuery q(QString::fromLatin1(request.mid(request.indexOf('?') + 1).trimmed()));
            const QByteArray reply = q.queryItemValue("cmd") == "1"
                                         ? "F" + QByteArray::number(content.size()) + ";77;" +
                                               test::ManifestFields(content, "1.2.0")
                                         : content.mid(q.queryItemValue("offset").toLongLong(),
                                                       q.queryItemValue("len").toLongLong());
            net.SendIn(id, reply);
            net.CloseIn(id);
        }
        test::Pump(1);
    }

    ASSERT_TRUE(d.IsDone()) << "state " << d.state();
    QFile installer(QDir(dir.path()).filePath(CDownload::InstallerFileName()));
    ASSERT_TRUE(installer.open(QIODevice::ReadOnly));
    EXPECT_EQ(installer.readAll(), content);
    EXPECT_TRUE(owner.prompter.History().empty()) << owner.prompter.History()[0].text.toStdString();
    EXPECT_EQ(connections, GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Stages, DownloadEarlyClose,
                         ::testing::Values(EarlyClose{"FileInformation", 0, 5},
                                           EarlyClose{"DataPiece", 1, 6},
                                           EarlyClose{"FinalCheck", 3, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hvn
