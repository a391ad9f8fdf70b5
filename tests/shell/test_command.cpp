// Commands handed to the telephone: field extraction, the command forms, the hand-off file and
// the debug level a start-up command selects.
#include "shell/Command.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

// Readable failure output for Qt texts.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include <vector>

namespace hvn {
namespace {

// A text is valid when it holds no lone half of a surrogate pair (it then survives UTF-8).
bool ValidUtf16(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate()) {
            if (i + 1 >= s.size() || !s[i + 1].isLowSurrogate()) return false;
            ++i;
        } else if (s[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

TEST(GetFieldTest, Table) {
    struct Case {
        const char* text;
        int n;
        const char* out;  // nullptr: left as it was
    };
    const Case cases[] = {
        {"Ann Lee;ann@example.org", 1, "Ann Lee"},
        {"Ann Lee;ann@example.org", 2, "ann@example.org"},
        {"Ann Lee;ann@example.org", 3, nullptr},  // one separator: field 3 does not exist
        {"a;b;c", 3, "c"},
        {"a;b;c", 4, nullptr},
        {"a;b;", 3, ""},  // the field after the trailing separator is empty
        {"a;b;", 4, nullptr},
        {"a;;c", 2, ""},  // two separators in a row: an empty field
        {"a;;c", 3, "c"},
        {"", 1, ""},  // field 1 always exists
        {"", 2, nullptr},
        {"abc", 1, "abc"},
        {";abc", 1, ""},
        {";abc", 2, "abc"},
        {"abc", 0, nullptr},
        {"abc", -1, nullptr},
        {"Zoë Ünal;zoë@example.org", 1, "Zoë Ünal"},
    };
    for (const Case& c : cases) {
        QString out = QStringLiteral("untouched");
        GetField(QString::fromUtf8(c.text), c.n, out);
        const QString expected = c.out ? QString::fromUtf8(c.out) : QStringLiteral("untouched");
        EXPECT_EQ(out, expected) << '"' << c.text << "\" field " << c.n;
    }
}

TEST(ParseCommandTest, Table) {
    using K = ParsedCommand::Kind;
    struct Case {
        const char* text;
        K kind;
        const char* name;
        const char* email;
    };
    const Case cases[] = {
        {"call:Ann Lee;ann@example.org", K::Call, "Ann Lee", "ann@example.org"},
        // "call:" is found anywhere, and before "hvn:".
        {"hvn:call:Ann Lee;ann@example.org", K::Call, "Ann Lee", "ann@example.org"},
        {"-d call:Ann Lee;ann@example.org", K::Call, "Ann Lee", "ann@example.org"},
        {"hvn:hangup:call:Bo;bo@example.org", K::Call, "Bo", "bo@example.org"},
        // Only what follows the first "call:" counts.
        {"call:A;a@x call:B;b@x", K::Call, "A", "a@x call:b"},
        // No separator: the e-mail stays empty; extra fields are ignored.
        {"call:Ann Lee", K::Call, "Ann Lee", ""},
        {"call:", K::Call, "", ""},
        {"call:;ann@example.org", K::Call, "", "ann@example.org"},
        {"call:Ann;ann@example.org;extra", K::Call, "Ann", "ann@example.org"},
        // "hvn:" with an address: the address is both name and e-mail.
        {"hvn:ann@example.org", K::Call, "ann@example.org", "ann@example.org"},
        {"hvn:ann@example.org;ignored", K::Call, "ann@example.org", "ann@example.org"},
        {"hvn:", K::Call, "", ""},
        // The address as a link writes it: looked up in lower case, without blanks around it;
        // the name keeps its letters.
        {"hvn:Bob@Example.org", K::Call, "Bob@Example.org", "bob@example.org"},
        {"hvn:call:Ann Lee; Ann.Lee@Example.ORG ", K::Call, "Ann Lee", "ann.lee@example.org"},
        // "hangup:" does nothing, also behind "hvn:".
        {"hangup:", K::HangUp, "", ""},
        {"hvn:hangup:", K::HangUp, "", ""},
        {"hangup:call", K::HangUp, "", ""},
        // Nothing recognised.
        {"", K::None, "", ""},
        {"-d", K::None, "", ""},
        {"CALL:Ann;a@x", K::None, "", ""},
        {"call Ann;a@x", K::None, "", ""},
        // Not ASCII.
        {"call:Zoë Ünal;zoë@exämple.org", K::Call, "Zoë Ünal", "zoë@exämple.org"},
        {"hvn:名前@例え.jp", K::Call, "名前@例え.jp", "名前@例え.jp"},
    };
    for (const Case& c : cases) {
        const ParsedCommand cmd = ParseCommand(QString::fromUtf8(c.text));
        EXPECT_EQ(cmd.kind, c.kind) << c.text;
        EXPECT_EQ(cmd.name, QString::fromUtf8(c.name)) << c.text;
        EXPECT_EQ(cmd.email, QString::fromUtf8(c.email)) << c.text;
    }
}

TEST(ParseCommandTest, FieldsAreCutToFiftyCharactersWithoutSplittingOne) {
    const QString fifty(kCommandFieldMax, QLatin1Char('n'));
    const QString sixty(60, QLatin1Char('e'));
    ParsedCommand cmd = ParseCommand("call:" + fifty + "XYZ;" + sixty);
    EXPECT_EQ(cmd.name, fifty);
    EXPECT_EQ(cmd.email, sixty.left(kCommandFieldMax));
    cmd = ParseCommand("hvn:" + sixty);
    EXPECT_EQ(cmd.name, sixty.left(kCommandFieldMax));
    EXPECT_EQ(cmd.email, cmd.name);

    // A character outside the basic plane straddling the limit is dropped whole.
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    ASSERT_EQ(face.size(), 2);
    const QString name = QString(kCommandFieldMax - 1, QLatin1Char('a')) + face + "tail";
    cmd = ParseCommand("call:" + name + ";x@example.org");
    EXPECT_TRUE(ValidUtf16(cmd.name)) << "a lone surrogate would reach the directory as junk";
    EXPECT_LE(cmd.name.size(), kCommandFieldMax);
    EXPECT_TRUE(name.startsWith(cmd.name));
    EXPECT_EQ(cmd.name, QString(kCommandFieldMax - 1, QLatin1Char('a')));
    // One that fits is kept.
    const QString fits = QString(kCommandFieldMax - 2, QLatin1Char('a')) + face;
    EXPECT_EQ(ParseCommand("hvn:" + fits).email, fits);
}

class HandoffFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString FilePath() const { return dir_.filePath(QString::fromLatin1(kHandoffFile)); }
    void WriteRaw(const QByteArray& bytes) {
        QFile f(FilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray ReadRaw() {
        QFile f(FilePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir dir_;
};

TEST_F(HandoffFileTest, WrittenWithoutLineEndAndReadBackOnceThenGone) {
    const QString cmd = QString::fromUtf8("call:Zoë Ünal;zoe@example.org");
    ASSERT_TRUE(WriteHandoffFile(dir_.path(), cmd));
    EXPECT_EQ(ReadRaw(), cmd.toUtf8()) << "no line end, nothing else";
    EXPECT_EQ(ReadHandoffFile(dir_.path()), cmd);
    EXPECT_FALSE(QFile::exists(FilePath())) << "the reader deletes the file";
    EXPECT_EQ(ReadHandoffFile(dir_.path()), QString()) << "a missing file reads as empty";
}

TEST_F(HandoffFileTest, EmptyCommandGivesAnEmptyFileAndALaterWriteReplacesAnEarlierOne) {
    ASSERT_TRUE(WriteHandoffFile(dir_.path(), "call:A much longer first command;a@example.org"));
    ASSERT_TRUE(WriteHandoffFile(dir_.path(), ""));
    EXPECT_TRUE(QFile::exists(FilePath()));
    EXPECT_EQ(ReadRaw(), QByteArray());
    EXPECT_EQ(ReadHandoffFile(dir_.path()), QString());
    EXPECT_FALSE(QFile::exists(FilePath()));

    ASSERT_TRUE(WriteHandoffFile(dir_.path(), "call:Ann Lee;ann@example.org"));
    ASSERT_TRUE(WriteHandoffFile(dir_.path(), "hvn:bo@example.org"));
    EXPECT_EQ(ReadHandoffFile(dir_.path()), "hvn:bo@example.org");
}

TEST_F(HandoffFileTest, FolderThatCannotHoldTheFileFailsQuietly) {
    EXPECT_FALSE(WriteHandoffFile(dir_.filePath("no/such/folder"), "call:A;a@x"));
    EXPECT_EQ(ReadHandoffFile(dir_.filePath("no/such/folder")), QString());
}

TEST_F(HandoffFileTest, WhatTheReaderMakesOfOddFiles) {
    const QByteArray longLine(10 * 1024, 'x');
    const QByteArray eAcute = QByteArray("\xC3\xA9");
    QByteArray manyEs;
    for (int i = 0; i < 300; ++i) manyEs += eAcute;
    struct Case {
        const char* what;
        QByteArray bytes;
        QString text;
    };
    const std::vector<Case> cases = {
        {"first line only (LF)", "call:A;a@x\nhangup:\n", "call:A;a@x"},
        {"first line only (CRLF)", "call:A;a@x\r\nsecond", "call:A;a@x"},
        {"empty first line", "\ncall:A;a@x", ""},
        {"254 characters are kept", QByteArray(254, 'k') + "\n", QString(254, QLatin1Char('k'))},
        {"a 10 kB line is cut to 254", longLine, QString(254, QLatin1Char('x'))},
        {"a zero byte ends the text", QByteArray("call:A\0junk;a@x", 15), "call:A"},
        {"bytes that are no UTF-8", "call:\xFF\xFE;a@x",
         QString::fromUtf8("call:\xEF\xBF\xBD\xEF\xBF\xBD;a@x")},
        {"254 characters of two bytes each", manyEs, QString(254, QChar(0xE9))},
    };
    for (const Case& c : cases) {
        WriteRaw(c.bytes);
        const QString got = ReadHandoffFile(dir_.path());
        EXPECT_EQ(got, c.text) << c.what;
        EXPECT_LE(got.size(), kHandoffLineMax) << c.what;
        EXPECT_FALSE(QFile::exists(FilePath())) << c.what;
    }
}

// A FIFO named hvn.msg (or any file that is not a regular one) is refused by both sides at once:
// opening it for a blocking read or write would freeze the running telephone or keep the
// forwarding start from ending.
TEST_F(HandoffFileTest, AFileThatIsNotARegularOneIsRefusedWithoutBlocking) {
    const QByteArray fifo = QFile::encodeName(FilePath());
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // Someone holds the FIFO open and never writes: a read of it would wait for ever.
    const int held = ::open(fifo.constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    auto read = std::async(std::launch::async, [&] { return ReadHandoffFile(dir_.path()); });
    const bool readEnded = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!readEnded) {
        // Let the blocked read go, so the test can end and report.
        const ssize_t n = ::write(held, "x\n", 2);
        (void)n;
    }
    EXPECT_TRUE(readEnded) << "the running telephone froze on the FIFO";
    EXPECT_EQ(read.get(), QString());
    EXPECT_FALSE(WriteHandoffFile(dir_.path(), "call:A;a@x")) << "the command went into a FIFO";
    char buf[64];
    EXPECT_LE(::read(held, buf, sizeof buf), 0) << "nothing was written into it";
    ::close(held);
    // With nobody holding it, neither side waits for a partner either.
    auto write =
        std::async(std::launch::async, [&] { return WriteHandoffFile(dir_.path(), "call:A;a@x"); });
    const bool writeEnded = write.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!writeEnded) {
        const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        write.wait();
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(writeEnded) << "the forwarding start never ends on the FIFO";
    EXPECT_FALSE(write.get());
    struct stat st {};
    ASSERT_EQ(::stat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "refused, left as it was";
    // A folder of that name is refused too.
    ASSERT_TRUE(QFile::remove(FilePath()));
    ASSERT_TRUE(QDir().mkpath(FilePath()));
    EXPECT_EQ(ReadHandoffFile(dir_.path()), QString());
    EXPECT_FALSE(WriteHandoffFile(dir_.path(), "call:A;a@x"));
}

TEST(DebugLevelFromCommandTest, SecondCharacterSelectsTheLevel) {
    struct Case {
        const char* command;
        int level;
    };
    const Case cases[] = {
        {"-d", 1},
        {"-D", 2},
        {"/d call:Ann;ann@example.org", 1},
        {"dd", 1},
        {"xD", 2},
        {"", -1},
        {"d", -1},  // no second character
        {"D", -1},
        {"call:Ann;ann@example.org", -1},
        {"hvn:ann@example.org", -1},
        {"-x", -1},
        {" d", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DebugLevelFromCommand(QString::fromLatin1(c.command)), c.level) << c.command;
}

}  // namespace
}  // namespace hvn
