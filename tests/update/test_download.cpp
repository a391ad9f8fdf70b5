// The download client against a scripted download server on loopback: whole downloads, resume,
// pieces, refusals, odd replies, the list of server addresses and the updater's variant.
#include "UpdateTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

namespace hvn {
namespace {

using test::FixedResolver;
using test::RecordingOwner;
using test::ScriptedServer;
using test::TickUntil;

QByteArray Pattern(int n, int seed = 7) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = char('a' + (i * seed + i / 97) % 23);  // never "error"
    return b;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

using test::WriteFile;

void SetAge(const QString& path, int days) {
    const time_t t = time(nullptr) - time_t(days) * 86400 - 60;
    struct utimbuf b {
        t, t
    };
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &b), 0);
}

// One telephone download against one scripted server on its own loopback address.
class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::App();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.Listen(QHostAddress("127.0.0.41")));
        resolver.addresses = {QHostAddress("127.0.0.41")};
    }
    std::unique_ptr<CDownload> Make(CDownload::Variant v = CDownload::Variant::Telephone) {
        auto d = std::make_unique<CDownload>(v, DownloadServer{"dl.test", server.port()},
                                             dir.path(), resolver.Get());
        d->SetAvailableVersion(&available);
        d->SetProgramVersion(1, 1, 2);
        d->SetPublisherKey(test::TestPublisherKey());
        EXPECT_EQ(d->Start(&owner, true, &stamp), 0);
        return d;
    }
    QString Path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    bool Finished(CDownload& d) const { return d.state() == CDownload::kDone || d.state() < 0; }

    QTemporaryDir dir;
    ScriptedServer server;
    FixedResolver resolver;
    RecordingOwner owner;
    std::array<std::uint8_t, 3> available{1, 2, 0};
    std::uint32_t stamp = 0;
};

TEST_F(DownloadTest, FetchesTheWholeFileInPiecesVerifiesAndPutsItInPlace) {
    server.content = Pattern(2500);
    server.signatureHex = QByteArray(64, 'a').toHex();
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_TRUE(d->IsDone());
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    EXPECT_EQ(ReadAll(Path("update.run.sig")), QByteArray(64, 'a'));
    EXPECT_FALSE(QFile::exists(Path("update_1.2.0.run")));
    EXPECT_EQ(stamp, 4242u);
    // 1024-byte pieces from the running offset, one file information before and one after.
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{0, 1024, 2048}));
    EXPECT_EQ(server.requests.first().line, "GET /skein/getfile.cgi?cmd=1&file=1");
    EXPECT_EQ(server.requests[1].line, "GET /skein/getfile.cgi?cmd=2&file=1&offset=0&len=1024");
    EXPECT_EQ(server.InfoRequests(), 2);
    ASSERT_FALSE(owner.online.isEmpty());
    EXPECT_TRUE(owner.online.contains("Receiving Update (81.9%)"))
        << owner.online.join("|").toStdString();
    EXPECT_EQ(owner.online.last(), "Online");
    EXPECT_TRUE(owner.prompter.History().empty());
}

TEST_F(DownloadTest, CallModeAsksForSmallPieces) {
    server.content = Pattern(600);
    auto d = Make();
    ASSERT_TRUE(TickUntil(
        *d, [&] { return Finished(*d); }, /*mode=*/2));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{0, 256, 512}));
    for (const auto& r : server.requests)
        if (r.cmd == 2) {
            EXPECT_EQ(r.len, 256);
        }
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    // No signature from the server: no signature file, so nothing will ever run it.
    EXPECT_FALSE(QFile::exists(Path("update.run.sig")));
}

TEST_F(DownloadTest, ResumesFromThePartialFileOfAnEarlierRun) {
    server.content = Pattern(3000);
    WriteFile(Path("update_1.2.0.run"), server.content.left(1024));
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{1024, 2048}));
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
}

TEST_F(DownloadTest, NoDownloadForThisOrAnOlderVersion) {
    server.content = Pattern(100);
    for (auto v : {std::array<std::uint8_t, 3>{0, 0, 0}, {1, 1, 2}, {1, 0, 9}, {0, 255, 255}}) {
        available = v;
        auto d = Make();
        for (int i = 0; i < 20; ++i) {
            d->Step(1);
            test::Pump(2);
        }
        EXPECT_EQ(d->state(), CDownload::kIdle);
        EXPECT_FALSE(d->CheckVersion());
    }
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_EQ(resolver.lookups, 0);
}

TEST_F(DownloadTest, ANewerAnnouncementDropsThePartialFileAndStartsOver) {
    server.content = Pattern(3000);
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return d->received() >= 1024; }));
    ASSERT_TRUE(QFile::exists(Path("update_1.2.0.run")));
    available = {1, 2, 1};
    server.manifestVersion = "1.2.1";
    d->Step(1);
    EXPECT_FALSE(QFile::exists(Path("update_1.2.0.run")));
    EXPECT_EQ(d->version(), "1.2.1");
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    EXPECT_EQ(server.DataOffsets().count(0), 2);
}

TEST_F(DownloadTest, AChangedStampAtTheEndStartsOverFromTheBeginning) {
    server.content = Pattern(1500);
    int verifications = 0;
    server.script = [&](const ScriptedServer::Request& r, int) -> std::optional<QList<QByteArray>> {
        // The file changes on the server while the first copy is being fetched.
        if (r.cmd == 1 && server.DataOffsets().size() == 2 && verifications++ == 0) {
            server.stamp = 777;
            server.content = Pattern(1500, 11);
            return server.Default(r);
        }
        return std::nullopt;
    };
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(ReadAll(Path("update.run")), Pattern(1500, 11));
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{0, 1024, 0, 1024}));
    EXPECT_EQ(stamp, 777u);
}

// Replies the telephone must survive without writing anything wrong.
struct OddReply {
    const char* name;
    int fileSize;
    // Replaces the reply to the request with this index (0 = first file information).
    int requestIndex;
    QList<QByteArray> reply;
    int wantState;
    int wantFileBytes;  // bytes in the partial file afterwards, -1: no partial file
    bool wantDisabled;  // " Automatic Download Disabled" shown
};

class DownloadOddReplies : public DownloadTest, public ::testing::WithParamInterface<OddReply> {};

TEST_P(DownloadOddReplies, EndInTheExpectedState) {
    const OddReply& c = GetParam();
    server.content = Pattern(c.fileSize);
    server.script = [&](const ScriptedServer::Request&,
                        int index) -> std::optional<QList<QByteArray>> {
        if (index == c.requestIndex) return c.reply;
        return std::nullopt;
    };
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), c.wantState);
    const QString partial = Path("update_1.2.0.run");
    if (c.wantFileBytes < 0) {
        EXPECT_FALSE(QFile::exists(partial));
    } else if (d->state() == CDownload::kDone) {
        EXPECT_EQ(ReadAll(Path("update.run")).size(), c.wantFileBytes);
        EXPECT_EQ(ReadAll(Path("update.run")), server.content.left(c.wantFileBytes));
    } else {
        EXPECT_EQ(ReadAll(partial).size(), c.wantFileBytes);
        EXPECT_EQ(ReadAll(partial), server.content.left(c.wantFileBytes));
    }
    EXPECT_EQ(owner.status.contains(" Automatic Download Disabled"), c.wantDisabled);
    EXPECT_FALSE(QFile::exists(Path("update.run")) && d->state() != CDownload::kDone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadOddReplies,
    ::testing::Values(
        // Size 0 with no partial file: straight to the verification, an empty installer.
        OddReply{"size_zero", 0, -1, {}, CDownload::kDone, 0, false},
        // "error" anywhere in a reply, also in the middle of file data, stops the download.
        OddReply{"error_in_data",
                 3000,
                 2,
                 {QByteArray(300, 'x') + "error" + QByteArray(719, 'y')},
                 CDownload::kStopped,
                 1024,
                 true},
        OddReply{"error_info", 3000, 0, {"error"}, CDownload::kStopped, 0, true},
        // "error" split over two reads is still one refusal.
        OddReply{"error_split", 3000, 1, {"err", "or"}, CDownload::kStopped, 0, true},
        // Sizes that are no file size: refused, nothing fetched.
        OddReply{"size_minus_one", 3000, 0, {"F-1;4242"}, CDownload::kStopped, 0, true},
        OddReply{"size_2_40", 3000, 0, {"F1099511627776;4242"}, CDownload::kStopped, 0, true},
        OddReply{"size_garbage", 3000, 0, {"F12ab;4242"}, CDownload::kStopped, 0, true},
        OddReply{"no_stamp", 3000, 0, {"F3000"}, CDownload::kStopped, 0, true},
        OddReply{"binary_info",
                 3000,
                 0,
                 {QByteArray("\x00\xff\x01;;;", 6)},
                 CDownload::kStopped,
                 0,
                 true},
        // The file information split over two reads is read whole.
        OddReply{"info_split",
                 3000,
                 0,
                 {"F30", "00;42", "42;" + test::ManifestFields(Pattern(3000), "1.2.0")},
                 CDownload::kDone,
                 3000,
                 false},
        // Data past the announced size is dropped.
        OddReply{"data_past_size",
                 1500,
                 2,
                 {Pattern(1500).mid(1024) + QByteArray(600, 'z')},
                 CDownload::kDone,
                 1500,
                 false},
        // More than was asked for in one reply: only the piece is kept.
        OddReply{"too_much_data",
                 3000,
                 1,
                 {Pattern(3000).left(1024) + QByteArray(5000, 'q')},
                 CDownload::kDone,
                 3000,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, APartialFileLargerThanTheServersFileIsFetchedAgain) {
    server.content = Pattern(2000);
    WriteFile(Path("update_1.2.0.run"), QByteArray(5000, 'Z'));
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{0, 1024}));
}

TEST_F(DownloadTest, RefusedAddressesAreSkippedAndAWhollyRefusedListLooksUpAgain) {
    // Two addresses where nothing listens on the port, the third serves.
    server.content = Pattern(1200);
    resolver.addresses = {QHostAddress("127.0.0.42"), QHostAddress("127.0.0.43"),
                          QHostAddress("127.0.0.41")};
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(d->serverIndex(), 2);
    EXPECT_EQ(resolver.lookups, 1);

    // All three refuse: after the third the file is reopened and the name looked up again.
    QFile::remove(Path("update.run"));
    resolver.addresses = {QHostAddress("127.0.0.42"), QHostAddress("127.0.0.43"),
                          QHostAddress("127.0.0.44")};
    available = {1, 3, 0};
    auto e = Make();
    ASSERT_TRUE(TickUntil(*e, [&] { return resolver.lookups >= 3; }));
    EXPECT_EQ(e->state() == CDownload::kLookingUp || e->state() == CDownload::kConnectInfo ||
                  e->state() == CDownload::kConnectingInfo,
              true)
        << e->state();
    EXPECT_TRUE(QFile::exists(Path("update_1.3.0.run")));
}

// A server that accepts a request and then says nothing is given up after the read deadline, and
// the next server asked, as for a refusal; in every stage of the download.
TEST_F(DownloadTest, AServerThatStallsIsLeftAfterTheReadDeadlineForTheNextOne) {
    for (int stalledCmd : {1, 2}) {
        for (bool verification : {false, true}) {
            if (stalledCmd == 2 && verification) continue;
            SCOPED_TRACE(testing::Message() << "cmd " << stalledCmd << " final " << verification);
            QDir(dir.path()).removeRecursively();
            QDir().mkpath(dir.path());
            server.requests.clear();
            server.content = Pattern(2500);
            ScriptedServer next;
            ASSERT_TRUE(next.Listen(QHostAddress("127.0.0.45"), server.port()));
            next.content = server.content;
            server.script = [&](const ScriptedServer::Request& r,
                                int index) -> std::optional<QList<QByteArray>> {
                const bool last = index > 0 && r.cmd == 1;
                if (r.cmd == stalledCmd && last == verification)
                    return QList<QByteArray>{"<stall>"};
                return std::nullopt;
            };
            resolver.addresses = {QHostAddress("127.0.0.41"), QHostAddress("127.0.0.45")};
            auto d = Make();
            d->SetReadDeadline(400);
            QElapsedTimer t;
            t.start();
            ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
            EXPECT_EQ(d->state(), CDownload::kDone);
            EXPECT_EQ(d->serverIndex(), 1);
            EXPECT_LT(t.elapsed(), 8000);
            EXPECT_TRUE(owner.logs.join('\n').contains("DOWNLOAD_TIMEOUT: No reply within 400 ms"));
            EXPECT_EQ(ReadAll(Path("update.run")), server.content);
            owner.logs.clear();
        }
    }
}

TEST_F(DownloadTest, TheTenthLookUpEndsTheClientWithItsMessage) {
    resolver.addresses = {QHostAddress("127.0.0.42")};  // always refused
    auto d = Make();
    ASSERT_TRUE(TickUntil(
        *d, [&] { return !d->alive(); }, 1, 20000));
    EXPECT_EQ(resolver.lookups, 9);
    ASSERT_EQ(owner.prompter.History().size(), 1u);
    EXPECT_EQ(owner.prompter.History()[0].text,
              "Unable to contact the download Server.\nYou may not be connected to the "
              "internet.\nPlease contact Tech Support at Brookfen!");
    EXPECT_EQ(owner.prompter.History()[0].caption, "Halvern");
    const int before = resolver.lookups;
    for (int i = 0; i < 5; ++i) d->Step(1);
    EXPECT_EQ(resolver.lookups, before);
}

TEST_F(DownloadTest, AFailedLookUpStopsWithItsMessage) {
    resolver.error = 11001;
    resolver.addresses = {};
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kStopped);
    ASSERT_EQ(owner.prompter.History().size(), 1u);
    EXPECT_EQ(owner.prompter.History()[0].text,
              "Unable to Get DNS entry for download.\nPlease contact Tech support at Brookfen!");
}

TEST_F(DownloadTest, AnUnopenableLocalFileStopsWithItsMessage) {
    QDir().mkpath(Path("update_1.2.0.run"));  // a folder where the file should be
    auto d = Make();
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kStopped);
    ASSERT_EQ(owner.prompter.History().size(), 1u);
    EXPECT_EQ(owner.prompter.History()[0].text,
              "Unable to open update file 'update_1.2.0.run'\nPlease contact technical support");
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(DownloadTest, TheSystemResolverFindsAnAddressName) {
    server.content = Pattern(900);
    auto d = std::make_unique<CDownload>(CDownload::Variant::Telephone,
                                         DownloadServer{"127.0.0.41", server.port()}, dir.path());
    d->SetAvailableVersion(&available);
    d->SetPublisherKey(test::TestPublisherKey());
    d->Start(&owner, false, &stamp);
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_TRUE(owner.logs.isEmpty());  // debug off: no log lines
}

// Nothing unverified is offered: what the publisher did not sign as a newer version is refused
// (before any data when the file information shows it), the user is told once, the file is
// remembered and not fetched again in the run.
TEST_F(DownloadTest, AnythingButASignedNewerVersionIsRefusedToldOnceAndNotFetchedAgain) {
    QByteArray otherPk, otherSk;
    ASSERT_TRUE(MakeKeyPair(&otherPk, &otherSk));
    const QByteArray content = Pattern(2500);
    struct Case {
        const char* name;
        std::array<std::uint8_t, 3> announced;
        // The fields after the stamp; empty: the server's default (a good manifest of 1.2.0).
        QByteArray info;
        QByteArray served;  // the data served; empty: content
        bool fetchesData;
        const char* told;
    };
    const QByteArray sig = ';' + SignData(content, test::TestPublisher().second).toHex();
    const std::vector<Case> cases = {
        {"only the installer's signature", {1, 2, 0}, sig, {}, false, "signed description"},
        {"a signed older release announced as newer",
         {1, 3, 0},
         sig + test::ManifestFields(content, "1.1.2"),
         {},
         false,
         "version 1.1.2, not newer"},
        {"another key",
         {1, 2, 0},
         sig + test::ManifestFields(content, "1.2.0", otherSk),
         {},
         false,
         "not signed by the publisher"},
        {"announced other than signed", {1, 3, 0}, {}, {}, false, "announced as version 1.3.0"},
        {"size other than signed",
         {1, 2, 0},
         sig + test::ManifestFields(Pattern(2400), "1.2.0"),
         {},
         false,
         "size"},
        {"changed after signing", {1, 2, 0}, {}, Pattern(2500, 3), true, "not the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        const size_t told0 = owner.prompter.Texts().size();
        owner.logs.clear();
        server.requests.clear();
        server.content = c.served.isEmpty() ? content : c.served;
        server.script = [&](const ScriptedServer::Request& r,
                            int) -> std::optional<QList<QByteArray>> {
            if (r.cmd != 1) return std::nullopt;
            if (c.info.isEmpty())  // the manifest describes the original, whatever is served
                return QList<QByteArray>{"F2500;4242;" + test::ManifestFields(content, "1.2.0")};
            return QList<QByteArray>{"F2500;4242" + c.info};
        };
        available = c.announced;
        auto d = Make();
        ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
        EXPECT_EQ(d->state(), CDownload::kStopped);
        EXPECT_FALSE(d->IsDone());
        EXPECT_EQ(server.DataOffsets().isEmpty(), !c.fetchesData);
        // Nothing stays that could be offered or run.
        for (const char* f : {"update.run", "update.run.manifest", "update_1.2.0.run"})
            EXPECT_FALSE(QFile::exists(Path(f))) << f;
        ASSERT_EQ(owner.prompter.Texts().size(), told0 + 1);
        const QString told = owner.prompter.Texts().back();
        EXPECT_TRUE(told.startsWith("An update of Halvern was refused: ")) << told.toStdString();
        EXPECT_TRUE(told.contains(c.told)) << told.toStdString();
        EXPECT_TRUE(owner.logs.join('\n').contains("DOWNLOAD_REFUSED: Update refused"));
        // Announced again as yet another version: the same file is not fetched again, and the
        // user is not told again.
        const int dataRequests = int(server.DataOffsets().size());
        const int infos = server.InfoRequests();
        available = {1, 4, 0};
        ASSERT_TRUE(TickUntil(*d, [&] { return server.InfoRequests() > infos && Finished(*d); }));
        EXPECT_EQ(d->state(), CDownload::kStopped);
        EXPECT_EQ(int(server.DataOffsets().size()), dataRequests);
        EXPECT_EQ(owner.prompter.Texts().size(), told0 + 1);
    }
}

// ---- the updater's variant ----------------------------------------------------------------

TEST_F(DownloadTest, UpdaterVariantWritesTheInstallerDirectlyWithoutVerification) {
    server.content = Pattern(2100);
    server.signatureHex = QByteArray(64, 's').toHex();
    auto d = Make(CDownload::Variant::Updater);
    EXPECT_EQ(d->state(), CDownload::kOpenFile);
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    EXPECT_EQ(ReadAll(Path("update.run.sig")), QByteArray(64, 's'));
    EXPECT_EQ(server.InfoRequests(), 1);
    EXPECT_EQ(owner.status.first(), "Retrieving Local File Information...");
    EXPECT_TRUE(owner.status.contains("Waiting for DNS to respond..."));
    EXPECT_TRUE(owner.status.contains("Processing DNS reponse..."));
    EXPECT_TRUE(owner.status.contains("Retrieving Remote File Information..."));
    EXPECT_EQ(owner.status.last(), "2100 bytes of 2100 received (100.0% Complete)");
    EXPECT_TRUE(owner.online.isEmpty());
}

// The updater's own download ("Get New Version Now") refuses a signed older release too, before
// fetching it, and says why; nothing is left to run.
TEST_F(DownloadTest, UpdaterVariantRefusesASignedOlderRelease) {
    server.content = Pattern(2000);
    server.manifestVersion = "1.1.2";
    auto d = Make(CDownload::Variant::Updater);
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kStopped);
    EXPECT_TRUE(server.DataOffsets().isEmpty());
    EXPECT_FALSE(QFile::exists(Path("update.run")));
    ASSERT_EQ(owner.prompter.Texts().size(), 1u);
    EXPECT_EQ(owner.prompter.Texts()[0],
              "An update of Halvern was refused: it is version 1.1.2, not newer than the version "
              "you have.\nNothing was installed; the version you have keeps running.");
    EXPECT_EQ(owner.prompter.History()[0].caption, "Halvern Update");
}

TEST_F(DownloadTest, UpdaterVariantDoesNotStopAtErrorInData) {
    // The file itself holds the word (the updater's variant reads no refusal in data).
    server.content = Pattern(1500);
    server.content.replace(0, 5, "error");
    auto d = Make(CDownload::Variant::Updater);
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(d->state(), CDownload::kDone);
    EXPECT_EQ(ReadAll(Path("update.run")).size(), 1500);
}

TEST_F(DownloadTest, UpdaterResumesADayOldFileAndDropsAThreeDayOldOne) {
    server.content = Pattern(2048);
    WriteFile(Path("update.run"), server.content.left(1024));
    SetAge(Path("update.run"), 1);
    {
        auto d = Make(CDownload::Variant::Updater);
        ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
        EXPECT_EQ(server.DataOffsets(), (QList<qint64>{1024}));
        EXPECT_EQ(ReadAll(Path("update.run")), server.content);
    }
    server.requests.clear();
    WriteFile(Path("update.run"), QByteArray(1024, 'O'));
    SetAge(Path("update.run"), 3);
    auto d = Make(CDownload::Variant::Updater);
    ASSERT_TRUE(TickUntil(*d, [&] { return Finished(*d); }));
    EXPECT_EQ(server.DataOffsets(), (QList<qint64>{0, 1024}));
    EXPECT_EQ(ReadAll(Path("update.run")), server.content);
}

}  // namespace
}  // namespace hvn

namespace hvn {
namespace {

// A listening socket that never accepts and whose queue is full: a connection to it stays
// unanswered (the kernel drops the handshake), as to a server that has stopped answering.
class SilentListener {
  public:
    bool Listen(const QHostAddress& address, quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address.toIPv4Address());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        if (::listen(fd_, 0) != 0) return false;
        // Fill the queue.
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        ::usleep(100000);
        return true;
    }
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

TEST_F(DownloadTest, UpdaterGivesUpADataConnectionAfter26TicksAndConnectsAgain) {
    server.content = Pattern(3000);
    auto d = Make(CDownload::Variant::Updater);
    ASSERT_TRUE(TickUntil(*d, [&] { return d->state() == CDownload::kConnectData; }));
    // The server stops answering connections.
    const quint16 port = server.port();
    server.Close();
    SilentListener silent;
    ASSERT_TRUE(silent.Listen(QHostAddress("127.0.0.41"), port));
    auto connects = [&] { return owner.logs.filter("DOWNLOAD_CONNECT").size(); };
    d->Step(1);
    ASSERT_EQ(d->state(), CDownload::kConnectingData);
    const auto first = connects();
    for (int tick = 1; tick <= 25; ++tick) {
        test::Pump(2);
        d->Step(1);
        ASSERT_EQ(d->state(), CDownload::kConnectingData);
        ASSERT_EQ(connects(), first) << "tick " << tick;
    }
    // The 26th tick closes the connection and the same tick connects again (state 13).
    d->Step(1);
    EXPECT_EQ(connects(), first + 1);
    EXPECT_EQ(d->state(), CDownload::kConnectingData);
    EXPECT_EQ(d->received(), 0u);
}

}  // namespace
}  // namespace hvn
