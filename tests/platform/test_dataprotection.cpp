// Per-user data protection: round trip, damaged and foreign blocks, and the key file's rules.
#include "platform/DataProtection.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hvn;

namespace {

// Gives 0 when stat fails, so a missing path fails the mode comparison. The mask drops the file
// type bits: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Protect and Unprotect take no path, so HVN_KEY_FILE is the link between a test and the key they
// use. The environment belongs to the whole process, which is why SetUp points it into a new
// temporary folder before each test.
class DataProtectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp_.path() + "/home"));
        UseKeyFile(tmp_.path() + "/keys/protect.key");
    }
    // Changes the member and the variable together: KeyBytes and WriteKey follow keyFile_, the
    // code under test follows the environment. Nothing is created on disk here.
    void UseKeyFile(const QString& path) {
        keyFile_ = path;
        qputenv("HVN_KEY_FILE", QFile::encodeName(path));
    }
    // A missing file, a folder and an empty file all come back as an empty array.
    QByteArray KeyBytes() const {
        QFile f(keyFile_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Removes the old entry first, so a symbolic link left at the path is replaced and not written
    // through. The chmod after closing sets the exact mode whatever the umask is. An ASSERT in
    // here ends only this helper, not the calling test.
    void WriteKey(const QByteArray& bytes, mode_t mode) const {
        QDir().mkpath(QFileInfo(keyFile_).absolutePath());
        QFile::remove(keyFile_);
        QFile f(keyFile_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(keyFile_).constData(), mode), 0);
    }

    QTemporaryDir tmp_;
    QString keyFile_;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytes) {
    QByteArray random(1000, '\0');
    // The fixed seed gives the same 1000 bytes on each run, so a failure can be repeated.
    QRandomGenerator gen(7);
    for (char& c : random) c = static_cast<char>(gen.bounded(256));
    // The explicit length 9 keeps the bytes after the embedded zero; without it the array would
    // end after "pass".
    for (const QByteArray& plain :
         {QByteArray(), QByteArray("secret"), QByteArray("pass\0word", 9), random}) {
        const std::optional<QByteArray> sealed = Protect(plain);
        ASSERT_TRUE(sealed.has_value()) << plain.size();
        EXPECT_EQ(sealed->size(), plain.size() + kProtectOverhead);
        // Empty text counts as contained in any array, and a very short one could turn up in the
        // sealed bytes by chance.
        if (plain.size() >= 4) {
            EXPECT_FALSE(sealed->contains(plain)) << "never readable at rest";
        }
        const std::optional<QByteArray> opened = Unprotect(*sealed);
        ASSERT_TRUE(opened.has_value()) << plain.size();
        EXPECT_EQ(*opened, plain);
    }
    // A fresh nonce every time: the same password never seals to the same bytes.
    EXPECT_NE(Protect("secret"), Protect("secret"));
}

TEST_F(DataProtectionTest, KeyFileIsCreatedPrivateOnFirstProtectOnly) {
    ASSERT_FALSE(QFile::exists(keyFile_));
    QString why;
    EXPECT_FALSE(Unprotect(QByteArray(60, 'x'), &why).has_value());
    EXPECT_FALSE(QFile::exists(keyFile_)) << "Unprotect never makes a key";

    const std::optional<QByteArray> sealed = Protect("secret");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(KeyBytes().size(), 32);
    EXPECT_EQ(ModeOf(keyFile_), 0600u);
    // SetUp only names the "keys" folder, so Protect has to create it as well, closed to group and
    // others.
    EXPECT_EQ(ModeOf(QFileInfo(keyFile_).absolutePath()), 0700u);
    EXPECT_EQ(QDir(QFileInfo(keyFile_).absolutePath()).entryList(QDir::Files),
              QStringList({"protect.key"}))
        << "no temporary file is left behind";
    // The same key is used from then on.
    const QByteArray key = KeyBytes();
    ASSERT_TRUE(Protect("again").has_value());
    EXPECT_EQ(KeyBytes(), key);
    EXPECT_EQ(Unprotect(*sealed), QByteArray("secret"));
}

TEST_F(DataProtectionTest, DamagedBlocksGiveNothing) {
    const std::optional<QByteArray> sealed = Protect("correct horse");
    ASSERT_TRUE(sealed.has_value());
    // Every single bit flip anywhere: header, nonce, ciphertext, tag.
    for (int i = 0; i < sealed->size(); ++i) {
        // Tries the lowest and the highest bit of each byte. Each flip works on a new copy, so
        // damage never adds up and the sealed block stays whole for the last check.
        for (int bit : {0x01, 0x80}) {
            QByteArray bad = *sealed;
            bad[i] = static_cast<char>(bad[i] ^ bit);
            EXPECT_FALSE(Unprotect(bad).has_value()) << "byte " << i << " bit " << bit;
        }
    }
    // Cuts to each length from 0 up to one byte short of the full block.
    for (int n = 0; n < sealed->size(); ++n)
        EXPECT_FALSE(Unprotect(sealed->left(n)).has_value()) << "cut to " << n;
    EXPECT_FALSE(Unprotect(*sealed + '\0').has_value());
    EXPECT_FALSE(Unprotect(QByteArray()).has_value());
    EXPECT_FALSE(Unprotect(QByteArray(kMaxSealedBytes + 1, 'x')).has_value());
    EXPECT_FALSE(Unprotect("correct horse").has_value()) << "a plain text is not a block";
    EXPECT_EQ(Unprotect(*sealed), QByteArray("correct horse")) << "the original still opens";
}

TEST_F(DataProtectionTest, ABlockOfAnotherKeyIsRefused) {
    const std::optional<QByteArray> sealed = Protect("secret");
    ASSERT_TRUE(sealed.has_value());
    // Another user (another key file) cannot open it.
    UseKeyFile(tmp_.path() + "/other/protect.key");
    // This call creates the second key file. Without it Unprotect would fail merely for want of a
    // key, which proves nothing about foreign blocks.
    ASSERT_TRUE(Protect("theirs").has_value());
    EXPECT_FALSE(Unprotect(*sealed).has_value());
    // Nor can this user after the key was replaced by other bytes of the right size.
    UseKeyFile(tmp_.path() + "/keys/protect.key");
    // One flipped bit keeps the 32 bytes and the 0600 mode, so the file itself is acceptable and
    // only the changed key can cause the refusal.
    QByteArray other = KeyBytes();
    other[0] = static_cast<char>(other[0] ^ 1);
    WriteKey(other, 0600);
    EXPECT_FALSE(Unprotect(*sealed).has_value());
}

TEST_F(DataProtectionTest, BadKeyFilesAreRefusedAndLeftAlone) {
    const std::optional<QByteArray> sealed = Protect("secret");
    ASSERT_TRUE(sealed.has_value());
    const QByteArray good = KeyBytes();
    const QString dir = QFileInfo(keyFile_).absolutePath();
    // Each case spoils one thing about an otherwise good key file, for example 31 bytes where 32
    // are needed, or mode 0640 where 0600 is.
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"too short", [&] { WriteKey(good.left(31), 0600); }},
        {"too long", [&] { WriteKey(good + 'x', 0600); }},
        {"empty", [&] { WriteKey({}, 0600); }},
        {"readable by others", [&] { WriteKey(good, 0644); }},
        {"readable by the group", [&] { WriteKey(good, 0640); }},
        {"writable by others", [&] { WriteKey(good, 0602); }},
        {"a symbolic link",
         [&] {
             // The link leads to a good key with the right mode, so being a link is the only thing
             // wrong.
             WriteKey(good, 0600);
             QFile::rename(keyFile_, keyFile_ + ".real");
             ASSERT_EQ(::symlink(QFile::encodeName(keyFile_ + ".real").constData(),
                                 QFile::encodeName(keyFile_).constData()),
                       0);
         }},
        {"a folder",
         [&] {
             // The file must go first, since a folder cannot be made under a name already taken.
             QFile::remove(keyFile_);
             QDir().mkpath(keyFile_);
         }},
        {"in a folder others may write to",
         [&] {
             WriteKey(good, 0600);
             ::chmod(QFile::encodeName(dir).constData(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // For the folder case this is empty both before and after.
        const QByteArray before = KeyBytes();
        QString why;
        EXPECT_FALSE(Protect("new", &why).has_value());
        EXPECT_FALSE(why.isEmpty());
        EXPECT_FALSE(Unprotect(*sealed).has_value());
        EXPECT_EQ(KeyBytes(), before) << "a bad key file is never replaced";
        // Back to the good key for the next case.
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QFile::remove(keyFile_ + ".real");
        // WriteKey can remove a file or a link but not a folder, so the folder case is cleared
        // here.
        QDir(keyFile_).removeRecursively();
        WriteKey(good, 0600);
        // Stops the test if the reset failed, as later cases would then be refused for the wrong
        // reason.
        ASSERT_EQ(Unprotect(*sealed), QByteArray("secret"));
    }
}

}  // namespace
