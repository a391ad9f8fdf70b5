// The publisher signature of an installer and the hvnsign tool that makes it.
#include "UpdateTestSupport.h"
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::WriteFile;

// Checks the signing and verifying functions on files and in memory, then the hvnsign program that
// produces the same files. Each test gets a fresh key pair and an unsigned installer in its own
// temporary directory. Most checks start from something that verifies and then change one thing,
// so that a refusal can be put down to that change. The installed version is passed as a single
// number, 1001002 for 1.1.2, and an update must be above it.
class SignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MakeKeyPair(&pk, &sk));
        installer = QDir(dir.path()).filePath("update.run");
        sig = installer + ".sig";
        // This content has no version line. The hvnsign test relies on that when it expects
        // signing without a given version to fail.
        WriteFile(installer, QByteArray("#!/bin/sh\necho installing\n") + QByteArray(5000, 'x'));
    }
    // Signs the bytes now on disk, so it must run after the installer is written, and any later
    // change to the file makes the signature wrong. A failed assertion in here leaves only this
    // helper, not the test that called it.
    void Sign() {
        QFile f(installer);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        WriteFile(sig, SignData(f.readAll(), sk));
    }
    QTemporaryDir dir;
    QByteArray pk, sk;
    QString installer, sig;
};

TEST_F(SignatureTest, AGoodSignatureByThePublisherKeyPasses) {
    Sign();
    QString why;
    EXPECT_TRUE(VerifyInstaller(installer, sig, pk, &why)) << why.toStdString();
}

TEST_F(SignatureTest, EverythingElseFails) {
    Sign();
    QByteArray otherPk, otherSk;
    ASSERT_TRUE(MakeKeyPair(&otherPk, &otherSk));
    QFile f(sig);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Kept in memory because the cases below overwrite or delete the file, and each round restores
    // it from here.
    const QByteArray good = f.readAll();
    f.close();

    struct Case {
        const char* name;
        std::function<void()> spoil;
        QByteArray key;
    };
    // The lengths sit right beside the valid ones: a key of 31 bytes instead of 32, and signatures
    // of 63 and 65 bytes instead of 64.
    const std::vector<Case> cases = {
        {"other key", [] {}, otherPk},
        {"key too short", [] {}, pk.left(31)},
        {"no key", [] {}, QByteArray()},
        {"missing signature", [&] { QFile::remove(sig); }, pk},
        {"short signature", [&] { WriteFile(sig, good.left(63)); }, pk},
        {"empty signature", [&] { WriteFile(sig, {}); }, pk},
        {"long signature", [&] { WriteFile(sig, good + "x"); }, pk},
        {"flipped signature bit",
         [&] {
             QByteArray b = good;
             b[10] = char(b[10] ^ 1);
             WriteFile(sig, b);
         },
         pk},
        {"tampered installer",
         [&] {
             QFile i(installer);
             ASSERT_TRUE(i.open(QIODevice::ReadWrite));
             // Offset 20 is the first "l" of "installing", so the size stays the same and only the
             // content differs. The appended byte below changes the size as well.
             i.seek(20);
             i.write("X");
         },
         pk},
        {"appended byte",
         [&] {
             QFile i(installer);
             ASSERT_TRUE(i.open(QIODevice::Append));
             i.write("\n");
         },
         pk},
        {"missing installer", [&] { QFile::remove(installer); }, pk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for every case, since an earlier one may have changed or
        // removed them. The check before spoil() proves that the starting point is good, so the
        // refusal after it is due to the spoiling alone.
        WriteFile(installer, QByteArray("#!/bin/sh\necho installing\n") + QByteArray(5000, 'x'));
        WriteFile(sig, good);
        ASSERT_TRUE(VerifyInstaller(installer, sig, pk));
        c.spoil();
        QString why;
        EXPECT_FALSE(VerifyInstaller(installer, sig, c.key, &why));
        EXPECT_FALSE(why.isEmpty());
    }
}

// The manifest is read strictly: anything but the four lines in their order, or a signature by
// another key, or a version not newer, is refused with a reason.
TEST_F(SignatureTest, OnlyAWellFormedManifestSignedByThePublisherNamingANewerVersionPasses) {
    QByteArray otherPk, otherSk;
    ASSERT_TRUE(MakeKeyPair(&otherPk, &otherSk));
    const QByteArray data = "#!/bin/sh\nversion=\"1.2.0\"\necho hi\n";
    const QByteArray good = MakeManifest(data, 1, 2, 0);
    const QList<QByteArray> lines = good.split('\n');
    struct Case {
        const char* name;
        QByteArray manifest;
        QByteArray signer;  // secret key; empty: the publisher
        bool pass;
    };
    // The "older version" case names 1.1.2, which is exactly the installed 1001002, so an equal
    // version is refused too.
    const std::vector<Case> cases = {
        {"good", good, {}, true},
        {"another key", good, otherSk, false},
        {"truncated", good.left(good.size() - 10), {}, false},
        {"no final line feed", good.left(good.size() - 1), {}, false},
        {"reordered",
         lines[0] + '\n' + lines[2] + '\n' + lines[1] + '\n' + lines[3] + '\n',
         {},
         false},
        {"extra line", good + "note x\n", {}, false},
        {"older version", MakeManifest(data, 1, 1, 2), {}, false},
        {"signed garbage", QByteArray(100, 'x'), {}, false},
        {"upper-case hash", good.toUpper(), {}, false},
        {"too long", good + QByteArray(600, '#'), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature is made over the manifest as altered. Except in the "another key" case it
        // is therefore valid, and the refusal has to come from the form or the version.
        const QByteArray sig = SignData(c.manifest, c.signer.isEmpty() ? sk : c.signer);
        UpdateManifest m;
        QString why;
        EXPECT_EQ(CheckManifest(c.manifest, sig, pk, 1001002, &m, &why), c.pass)
            << why.toStdString();
        if (!c.pass) {
            EXPECT_FALSE(why.isEmpty());
        }
        if (c.pass) {
            EXPECT_EQ(m.VersionText(), "1.2.0");
            EXPECT_TRUE(CheckInstaller(data, m, &why)) << why.toStdString();
            // The installer must be the file it describes.
            EXPECT_FALSE(CheckInstaller(data + " ", m, &why));
            QByteArray other = data;
            // Same size as the signed data, with one byte changed, so only the hash can tell them
            // apart. The extra space above changes the size too.
            other[3] = 'X';
            EXPECT_FALSE(CheckInstaller(other, m, &why));
        }
    }
    // Its header naming another version than the manifest: refused.
    const QByteArray older = "#!/bin/sh\nversion=\"1.1.2\"\necho hi\n";
    UpdateManifest m;
    QString why;
    // This manifest describes the bytes of the older installer correctly but calls them 1.2.0.
    // CheckManifest passes, since it does not see the installer; only CheckInstaller, which reads
    // the version line in the data, can find the mismatch.
    const QByteArray misnamed = MakeManifest(older, 1, 2, 0);
    ASSERT_TRUE(CheckManifest(misnamed, SignData(misnamed, sk), pk, 1001002, &m, &why));
    EXPECT_FALSE(CheckInstaller(older, m, &why));
    EXPECT_EQ(why, "the version inside it is not the one it was signed as");
}

#ifdef HVNSIGN_PATH
TEST_F(SignatureTest, HvnsignMakesAKeyPairAndSignsAnInstaller) {
    const QString key = QDir(dir.path()).filePath("publisher.key");
    // One QProcess serves all the runs, so each must have finished before the next start, and its
    // output is read before it is started again.
    QProcess p;
    p.start(HVNSIGN_PATH, {"keygen", key});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0);
    const QByteArray pubHex = p.readAllStandardOutput().trimmed();
    // 64 hex digits are the 32 bytes of the public key.
    ASSERT_EQ(pubHex.size(), 64);
    EXPECT_EQ(QFile(key).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    // A second keygen never overwrites the secret key.
    p.start(HVNSIGN_PATH, {"keygen", key});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_NE(p.exitCode(), 0);

    // An installer that names no version is signed only with the version given.
    p.start(HVNSIGN_PATH, {"sign", key, installer});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_NE(p.exitCode(), 0);
    // The refused run must not leave a signature file behind.
    EXPECT_FALSE(QFile::exists(sig));
    p.start(HVNSIGN_PATH, {"sign", key, installer, "1.2.0"});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0);
    // Verifying with the printed key shows that it belongs to the secret key in the file.
    EXPECT_TRUE(VerifyInstaller(installer, sig, QByteArray::fromHex(pubHex)));
    // The signed manifest names that version, the size and the hash of the installer.
    UpdateManifest m;
    QString why;
    EXPECT_TRUE(VerifyUpdate(installer, installer + ".manifest", installer + ".manifest.sig",
                             QByteArray::fromHex(pubHex), 1001002, &m, &why))
        << why.toStdString();
    EXPECT_EQ(m.VersionText(), "1.2.0");
    // With 1002000, that is 1.2.0 itself, as the installed version, the same files are refused:
    // signed correctly, but not newer.
    EXPECT_FALSE(VerifyUpdate(installer, installer + ".manifest", installer + ".manifest.sig",
                              QByteArray::fromHex(pubHex), 1002000, &m, &why));
    // pk is the fixture's own key, which had no part in this signature.
    EXPECT_FALSE(VerifyInstaller(installer, sig, pk));

    p.start(HVNSIGN_PATH, {"verify", QString::fromLatin1(pubHex), installer});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    p.start(HVNSIGN_PATH, {"verify", QString::fromLatin1(pk.toHex()), installer});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_NE(p.exitCode(), 0);
    // The public key can be had again from the key file alone, and it must match what keygen
    // printed.
    p.start(HVNSIGN_PATH, {"pubkey", key});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.readAllStandardOutput().trimmed(), pubHex);
}
#endif

}  // namespace
}  // namespace hvn
