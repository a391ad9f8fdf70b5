// The debug log: line format and time stamp, where the file lives, silent failures, DumpText
// and the operating-system line.
#include "shell/DebugLog.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for Qt texts.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace hvn {
namespace {

// Writes log lines through the real logging functions and reads the file back to check its place,
// line format, time stamp and behaviour under several threads. The fixture gives each test a
// temporary home and clears the log file override, which is state shared by the whole process.
// Lines() splits the file, and this pattern takes each line apart into stamp, tag and text. The
// text dump and the operating-system line are checked separately, without a log file.
const QRegularExpression kLine(QStringLiteral(
    R"(^((?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
    R"([0-3]\d [0-2]\d:[0-5]\d:[0-6]\d \d{4}) ([^:]*): (.*)$)"));

// A missing or empty file gives an empty list, so callers can compare sizes directly.
QStringList Lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = f.readAll();
    if (all.isEmpty()) return {};
    EXPECT_TRUE(all.endsWith('\n')) << "every line ends with a line feed";
    QStringList lines = QString::fromUtf8(all).split(QLatin1Char('\n'));
    // Splitting at each line feed leaves an empty piece after the last one: "a\nb\n" gives "a",
    // "b" and "", and dropping the last leaves two lines.
    lines.removeLast();
    return lines;
}

class DebugLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // The folder "home" is only named here, not made; the first test still finds its log
        // inside it, so the code under test has to create it.
        qputenv("HVN_HOME", QFile::encodeName(tmp_.filePath("home")));
        SetLogFile(QString());
    }
    void TearDown() override {
        // The override would otherwise carry over into later tests and point into a deleted
        // folder.
        SetLogFile(QString());
        qunsetenv("HVN_HOME");
    }
    QTemporaryDir tmp_;
};

TEST_F(DebugLogTest, LivesInTheHomeUnlessMovedAndIsCreatedByTheFirstLine) {
    EXPECT_EQ(LogFilePath(), tmp_.filePath("home") + "/hvn.log");
    EXPECT_FALSE(QFile::exists(LogFilePath()));
    DebugLog("STARTDEBUG", QStringLiteral("Program Starting, Version 1.1.2"));
    EXPECT_EQ(Lines(LogFilePath()).size(), 1);

    SetLogFile(tmp_.filePath("elsewhere.log"));
    EXPECT_EQ(LogFilePath(), tmp_.filePath("elsewhere.log"));
    DebugLog("DIAL", QStringLiteral("x"));
    EXPECT_EQ(Lines(tmp_.filePath("elsewhere.log")).size(), 1);
    // An empty path removes the override and brings back the file in the home.
    SetLogFile(QString());
    EXPECT_EQ(LogFilePath(), tmp_.filePath("home") + "/hvn.log");
}

TEST_F(DebugLogTest, EachLineIsTimeTagColonBlankTextLineFeedAndLinesAppend) {
    // A zone far from UTC shows that the stamp is local time.
    const QByteArray oldTz = qgetenv("TZ");
    // In this notation the sign is reversed: -9 means nine hours ahead of UTC. A stamp written in
    // UTC would read nine hours too early and fall below `before`.
    qputenv("TZ", "XST-9");
    tzset();
    // The stamp holds whole seconds, so a line written at 10:00:05.9 reads as 10:00:05.0, up to a
    // second early. The two seconds on either side absorb that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    DebugLog("STARTDEBUG", QStringLiteral("Program Starting, Version 1.1.2"));
    DebugLog(QStringLiteral("DIAL"), QString::fromUtf8("Finding(1) Zoë - zoe@example.org"));
    // An empty text still gets its tag, colon and blank; the pattern requires the blank.
    DebugLog("EMPTY", QString());
    const QDateTime after = QDateTime::currentDateTime().addSecs(2);

    const QStringList lines = Lines(LogFilePath());
    ASSERT_EQ(lines.size(), 3);
    const char* tags[] = {"STARTDEBUG", "DIAL", "EMPTY"};
    const QString texts[] = {"Program Starting, Version 1.1.2",
                             QString::fromUtf8("Finding(1) Zoë - zoe@example.org"), ""};
    for (int i = 0; i < 3; ++i) {
        const auto m = kLine.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(2), QLatin1String(tags[i]));
        EXPECT_EQ(m.captured(3), texts[i]);
        // The C locale has the English day and month names, so parsing does not depend on the
        // language of the machine.
        const QDateTime stamp =
            QLocale::c().toDateTime(m.captured(1), QStringLiteral("ddd MMM dd HH:mm:ss yyyy"));
        ASSERT_TRUE(stamp.isValid()) << m.captured(1).toStdString();
        EXPECT_GE(stamp, before) << m.captured(1).toStdString();
        EXPECT_LE(stamp, after) << m.captured(1).toStdString();
    }
    // A null value means the variable was not set, which differs from set but empty, so the two
    // are restored differently. The second tzset makes the C library take up the restored zone.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(DebugLogTest, LinesFromManyWritersAreNeverInterleaved) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            // Writer 2, for example, logs 300 times the letter c under the tag T2, so tag and text
            // can be checked against each other.
            for (int i = 0; i < 200; ++i)
                DebugLog("T" + QString::number(t), QString(300, QLatin1Char('a' + t)));
        });
    for (auto& w : writers) w.join();
    const QStringList lines = Lines(LogFilePath());
    // Four writers with 200 lines each: a lost or split line changes the count.
    ASSERT_EQ(lines.size(), 800);
    for (const QString& l : lines) {
        const auto m = kLine.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.left(60).toStdString();
        // The digit after the T gives the writer back; a text mixed from two writers would differ
        // in letters or length.
        const int t = m.captured(2).mid(1).toInt();
        EXPECT_EQ(m.captured(3), QString(300, QLatin1Char('a' + t)));
    }
}

TEST_F(DebugLogTest, FileThatCannotBeOpenedLosesTheLineSilently) {
    // The parent folders do not exist, and the call must return normally without leaving a file at
    // that path.
    SetLogFile(tmp_.filePath("no/such/folder/hvn.log"));
    DebugLog("QUIT", QStringLiteral("Program stoping"));
    EXPECT_FALSE(QFile::exists(tmp_.filePath("no/such/folder/hvn.log")));
}

TEST(DumpTextTest, Table) {
    struct Case {
        QByteArray in;
        const char* out;
    };
    // Bytes up to 0x20 and from 0x80 become two upper-case hex digits in parentheses, while 0x21
    // to 0x7F stay as they are. "A B\r" thus gives A(20)B(0D). A zero byte ends the output; those
    // inputs carry an explicit length, because a plain literal would already be cut at the zero.
    const std::vector<Case> cases = {
        {"", ""},
        {"OK", "OK"},
        {"A B\r", "A(20)B(0D)"},
        {"\n", "(0A)"},
        {"line\r\n", "line(0D)(0A)"},
        {"\x01\x1F\x20\x21", "(01)(1F)(20)!"},
        {"~\x7F", "~\x7F"},
        {"\x80\xFF\xC3\xA9", "(80)(FF)(C3)(A9)"},
        {"t;Ann;ann@example.org;", "t;Ann;ann@example.org;"},
        {QByteArray("ab\0cd", 5), "ab"},
        {QByteArray("\0", 1), ""},
    };
    // The label shows the input in hex, since it may hold control bytes.
    for (const Case& c : cases)
        EXPECT_EQ(DumpText(c.in), QString::fromLatin1(c.out)) << c.in.toHex().constData();
}

TEST(GetVersTest, LinuxLineWithTheKernelNumbersAndRelease) {
    const QString v = GetVers();
    const QRegularExpression shape(QStringLiteral(R"(^Linux - (\d+)\.(\d+):(\d+) - (\S.*)$)"));
    const auto m = shape.match(v);
    ASSERT_TRUE(m.hasMatch()) << v.toStdString();
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(m.captured(4), QString::fromLocal8Bit(u.release));
    // For a release such as 6.8.0-generic, the first two numbers must be 6 and 8. The third number
    // is only required to be digits.
    EXPECT_TRUE(m.captured(4).startsWith(m.captured(1) + "." + m.captured(2))) << v.toStdString();
}

}  // namespace
}  // namespace hvn
