// Which store hvnd --database names, and how the URL is shown.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "server/DirectoryStoreUrl.h"
#include "server/PgDirectoryStore.h"

using namespace hvn::server;

namespace {

TEST(DatabaseUrl, PasswordsNeverShow) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://hvnd:s3cr3t@db.example:5432/hvnd",
         "postgresql://hvnd:***@db.example:5432/hvnd"},
        {"postgres://u:p%40ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
        {"postgresql://h/db?user=u&password=pw&sslmode=require",
         "postgresql://h/db?user=u&password=***&sslmode=require"},
        {"postgresql://hvnd@127.0.0.1:5432/hvnd", "postgresql://hvnd@127.0.0.1:5432/hvnd"},
        {"sqlite:/var/lib/hvnd/hvnd.db", "sqlite:/var/lib/hvnd/hvnd.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RedactedDatabaseUrl(QString::fromUtf8(c.url)).toStdString(), c.shown) << c.url;
}

TEST(DatabaseUrl, KindsAndClearErrors) {
    QTemporaryDir dir;
    QString error;
    const OpenedStore sqlite =
        OpenDirectoryStore(DefaultDatabaseUrl(dir.path()), QStringLiteral("n"), &error);
    ASSERT_TRUE(sqlite.store) << error.toStdString();
    EXPECT_EQ(sqlite.shared, nullptr);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("hvnd.db"))));

    EXPECT_FALSE(OpenDirectoryStore(QStringLiteral("sqlite:"), QStringLiteral("n"), &error).store);
    EXPECT_TRUE(error.contains(QLatin1String("path"))) << error.toStdString();
    EXPECT_FALSE(
        OpenDirectoryStore(QStringLiteral("mysql://u:pw@h/db"), QStringLiteral("n"), &error).store);
    EXPECT_TRUE(error.startsWith(QLatin1String("unknown database"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1String("pw@")));
    // Nobody listens on port 1.
    EXPECT_FALSE(OpenDirectoryStore(QStringLiteral("postgresql://u:pw@127.0.0.1:1/db"),
                                    QStringLiteral("n"), &error)
                     .store);
    EXPECT_TRUE(error.contains(QLatin1String("cannot reach the database"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1String(":pw@"))) << error.toStdString();
}

}  // namespace
