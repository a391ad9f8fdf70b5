// The names file hvn.lst: what a load makes of every kind of line, and that a save neither
// loses the lines it cannot use nor the old file when the new one cannot be written.
#include "contacts/NamesFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvn {
namespace {

// A file that cannot be opened yields "<missing>", so a comparison tells it from an empty file.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(NamesFile, ParsesEachKindOfLine) {
    struct Case {
        const char* what;
        QByteArray bytes;
        std::vector<std::pair<QString, QString>> entries;
        int unusable;
    };
    const QByteArray longName(300, 'a');
    // The line is split at its first comma, so "Ann Lee,ann,lee@x" keeps the second comma in the
    // e-mail. Empty lines count as neither entries nor unusable lines. Bytes that are not valid
    // UTF-8 still make an entry, with the same replacement characters that QString::fromUtf8()
    // gives. The literal with a NUL carries its length, as it would otherwise end at the NUL.
    const Case cases[] = {
        {"two lines",
         "bob,b.example\nAnn,a.example\n",
         {{"bob", "b.example"}, {"Ann", "a.example"}},
         0},
        {"first comma splits", "Ann Lee,ann,lee@x\n", {{"Ann Lee", "ann,lee@x"}}, 0},
        {"no line feed at the end", "Ann,a@x", {{"Ann", "a@x"}}, 0},
        {"CR LF", "Ann,a@x\r\n", {{"Ann", "a@x"}}, 0},
        {"no comma", "just a name\nAnn,a@x\n", {{"Ann", "a@x"}}, 1},
        {"empty lines are nothing", "\n\nAnn,a@x\n\n", {{"Ann", "a@x"}}, 0},
        {"a 10 kB line", QByteArray(10000, 'x') + ",y\nAnn,a@x\n", {{"Ann", "a@x"}}, 1},
        {"longer than 254", longName + ",e\n", {}, 1},
        {"a NUL byte", QByteArray("A\0nn,a@x\n", 9), {}, 1},
        {"binary bytes",
         QByteArray("\xff\xfe\x01,\x80\n", 6),
         {{QString::fromUtf8("\xff\xfe\x01"), QString::fromUtf8("\x80")}},
         0},
        {"empty name and e-mail", ",\n", {{"", ""}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NamesFileContent got = NamesFile::Parse(c.bytes);
        // Must be fatal, as the loop below indexes both lists up to the expected size.
        ASSERT_EQ(got.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(got.entries[i].name, c.entries[i].first);
            EXPECT_EQ(got.entries[i].email, c.entries[i].second);
        }
        EXPECT_EQ(static_cast<int>(got.unusable.size()), c.unusable);
    }
}

TEST(NamesFile, SaveKeepsTheLinesItCannotUse) {
    QTemporaryDir dir;
    const QString path = dir.filePath("hvn.lst");
    const QByteArray odd = QByteArray("no comma here\n") + QByteArray(10000, 'z') + "\n";
    {
        // The braces close the file, and so flush it, before Load() reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Ann,a@x\n" + odd);
    }
    NamesFileContent c;
    ASSERT_TRUE(NamesFile::Load(path, &c));
    c.entries.push_back({"Bob", "b@x"});
    ASSERT_TRUE(NamesFile::Save(path, c));
    // Entries come first, in their order, and the unusable lines follow byte for byte, so Bob
    // lands between Ann and the odd lines.
    EXPECT_EQ(ReadAll(path), "Ann,a@x\nBob,b@x\n" + odd);
    // And the result loads to the same again.
    NamesFileContent again;
    ASSERT_TRUE(NamesFile::Load(path, &again));
    EXPECT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.unusable.size(), 2u);
}

TEST(NamesFile, AFailedSaveLeavesTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    QTemporaryDir dir;
    const QString path = dir.filePath("hvn.lst");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Ann,a@x\n");
    }
    // The new file cannot be made beside the old one.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
    NamesFileContent c;
    c.entries.push_back({"Bob", "b@x"});
    // The mode goes back to 0700 right after this, so that the QTemporaryDir can remove its file.
    EXPECT_FALSE(NamesFile::Save(path, c));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    EXPECT_EQ(ReadAll(path), "Ann,a@x\n");
}

TEST(NamesFile, AWriteThatFailsHalfWayLeavesTheOldFile) {
    // A file-size limit makes the write of the new file fail part way, also for root.
    QTemporaryDir dir;
    const QString path = dir.filePath("hvn.lst");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Ann,a@x\n");
    }
    NamesFileContent c;
    // Each line takes at least 10 bytes ("Name0,n@x" and its line feed), so the 2000 entries pass
    // 20000 bytes, well over the 4096 set below.
    for (int i = 0; i < 2000; ++i) c.entries.push_back({QStringLiteral("Name%1").arg(i), "n@x"});
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that Save() can report.
    const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowering the soft limit alone lets the process raise it again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, since the limit covers each file
    // the process writes, a redirected test log too.
    const bool saved = NamesFile::Save(path, c);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadAll(path), "Ann,a@x\n");
    // No half-written new file may stay behind in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"hvn.lst"});
}

TEST(NamesFile, AppendCreatesAndAdds) {
    QTemporaryDir dir;
    const QString path = dir.filePath("hvn.lst");
    EXPECT_TRUE(NamesFile::Append(path, "Ann", "a@x"));
    EXPECT_TRUE(NamesFile::Append(path, "Bob", "b@x"));
    EXPECT_EQ(ReadAll(path), "Ann,a@x\nBob,b@x\n");
    // Append creates the file but not its folder.
    EXPECT_FALSE(NamesFile::Append(dir.filePath("missing/hvn.lst"), "Ann", "a@x"));
}

}  // namespace
}  // namespace hvn
