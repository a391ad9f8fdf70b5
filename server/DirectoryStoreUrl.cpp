#include "server/DirectoryStoreUrl.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include "server/PgDirectoryStore.h"
#include "server/SqliteDirectoryStore.h"

namespace hvn::server {

QString DefaultDatabaseUrl(const QString& home) {
    return QStringLiteral("sqlite:") + QDir(home).filePath(QStringLiteral("hvnd.db"));
}

QString RedactedDatabaseUrl(const QString& url) {
    QString out = url;
    // URL form: scheme://user:password@host
    static const QRegularExpression inUrl(QStringLiteral("^([a-z]+://[^:/@]*):[^@/]*@"));
    out.replace(inUrl, QStringLiteral("\\1:***@"));
    // Query or key/value form: password=...
    static const QRegularExpression keyValue(QStringLiteral("(password\\s*=\\s*)[^&\\s]*"));
    out.replace(keyValue, QStringLiteral("\\1***"));
    return out;
}

OpenedStore OpenDirectoryStore(const QString& url, const QString& node, QString* error) {
    OpenedStore opened;
    QString why;
    if (url.startsWith(QLatin1String("sqlite:"))) {
        const QString path = url.mid(7);
        if (path.isEmpty()) {
            *error = QStringLiteral("sqlite: needs the path of the database file");
            return {};
        }
        auto store = std::make_unique<SqliteDirectoryStore>();
        if (!store->Open(path, &why)) {
            *error = why;
            return {};
        }
        opened.store = std::move(store);
    } else if (url.startsWith(QLatin1String("postgresql://")) ||
               url.startsWith(QLatin1String("postgres://"))) {
        auto store = std::make_unique<PgDirectoryStore>();
        if (!store->Open(url, node, &why)) {
            *error = QStringLiteral("%1: %2").arg(RedactedDatabaseUrl(url), why);
            return {};
        }
        opened.shared = store.get();
        opened.store = std::move(store);
    } else {
        *error = QStringLiteral(
                     "unknown database %1: give sqlite:PATH or "
                     "postgresql://user@host:port/db")
                     .arg(RedactedDatabaseUrl(url));
        return {};
    }
    return opened;
}

}  // namespace hvn::server
