// The installation folder receives the program's sounds, without overwriting one that is there.
#include "shell/Sounds.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvn;

TEST(Sounds, MissingOnesAreCopiedAndPresentOnesKept) {
    QTemporaryDir src, dst;
    for (const QString& name : SoundFileNames()) {
        QFile f(QDir(src.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each source file holds "RIFF" plus its own name, so the content read back later tells
        // which file a copy came from.
        f.write("RIFF" + name.toLatin1());
    }
    {
        // The inner block closes the file, which flushes it to disk before EnsureSounds looks at
        // the folder.
        QFile mine(QDir(dst.path()).filePath("ring.wav"));
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("my own ring");
    }
    qputenv("HVN_SOUNDS_DIR", QFile::encodeName(src.path()));
    // The expected count is the whole list, not the list less the ring.wav already there. EXPECT
    // lets a failure still reach the unset below.
    EXPECT_EQ(EnsureSounds(dst.path()), SoundFileNames().size());
    qunsetenv("HVN_SOUNDS_DIR");

    QFile ring(QDir(dst.path()).filePath("ring.wav"));
    ASSERT_TRUE(ring.open(QIODevice::ReadOnly));
    EXPECT_EQ(ring.readAll(), "my own ring");
    QFile busy(QDir(dst.path()).filePath("busy.wav"));
    ASSERT_TRUE(busy.open(QIODevice::ReadOnly));
    EXPECT_EQ(busy.readAll(), "RIFFbusy.wav");
}

TEST(Sounds, NoSourceLeavesTheFolderAsItWas) {
    QTemporaryDir empty, dst;
    // The variable names a folder that exists but holds nothing; the result must be 0, with no
    // fallback to the build's sounds.
    qputenv("HVN_SOUNDS_DIR", QFile::encodeName(empty.path()));
    EXPECT_EQ(EnsureSounds(dst.path()), 0);
    qunsetenv("HVN_SOUNDS_DIR");
    EXPECT_TRUE(QDir(dst.path()).entryList(QDir::Files).isEmpty());
}

TEST(Sounds, TheBuildsOwnSoundsAreFound) {
    // The build generates them; the program finds them without any setting.
    const QDir dir(SoundsSourceDir());
    for (const QString& name : SoundFileNames())
        EXPECT_TRUE(dir.exists(name)) << name.toStdString();
}
