#pragma once
// The store behind hvnd --database URL:
//   sqlite:PATH                          the embedded store, one file (the default DIR/hvnd.db)
//   postgresql://user@host:port/db       the shared store of several nodes (postgres:// too, and
//                                        everything libpq's URLs take: ?sslmode=..., a passfile)
#include "server/IDirectoryStore.h"

#include <QString>

#include <memory>

namespace hvn::server {

class PgDirectoryStore;

struct OpenedStore {
    std::unique_ptr<IDirectoryStore> store;
    PgDirectoryStore* shared = nullptr;  // the same object when the store is PostgreSQL
};

// The default URL for a home folder.
QString DefaultDatabaseUrl(const QString& home);

// The URL as it may be shown or logged: a password in it becomes "***".
QString RedactedDatabaseUrl(const QString& url);

// Opens the store named by `url` for node `node`; on failure `error` says why and in words a
// person starting hvnd understands (unknown kind of URL, server unreachable, newer schema).
OpenedStore OpenDirectoryStore(const QString& url, const QString& node, QString* error);

}  // namespace hvn::server
