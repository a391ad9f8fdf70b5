#pragma once
// hvnd's command line.
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace hvn::server {

struct HvndOptions {
    QHostAddress bind;  // required
    QString home;       // required: the folder of hvnd.db
    QString database;   // --database URL; empty: sqlite:HOME/hvnd.db
    quint16 port = 7770;
    QString version = QStringLiteral("1.1.2");
    QString prompt;
    int keepAliveMs = 45000;
    std::uint8_t key = 0;  // set from kDefaultDirKey by the parser
    int logLevel = 1;
    // The download service: the installer served (with its signature INSTALLER.sig) on TCP
    // --download-port; off while no installer is given.
    QString installer;
    quint16 downloadPort = 80;
    // Calls across home routers: coturn servers handed to the telephones ("ip:port" list,
    // separated by commas) and the file holding coturn's static-auth-secret.
    QString turn;
    QString turnSecretFile;
    // Limits against floods (see docs/hvnd.md).
    int maxWatchedTotal = 2000000;
    int maxWatchedPerAddress = 20000;
    int hashThreads = 0;  // 0: one per core
    int leaseMarginMs = 60000;
    quint16 metricsPort = 0;  // 0: no metrics endpoint
    QString loginCacheKey;    // file of the key of proven-password tags shared by the nodes
    bool help = false;
    // The node's identity key file (secure/ServerIdentity.h), made at the first start;
    // default HOME/hvnd.key. --show-identity prints its public key and exits.
    QString identity;
    bool showIdentity = false;
    // Logins that carry the password in the clear (older telephones) are refused.
    bool refuseOldLogin = false;
};

// The identity file these options name (empty when neither --identity nor --home is given).
QString IdentityPath(const HvndOptions& o);

// Parses the arguments after the program name. On failure `error` says which one is wrong.
bool ParseHvndOptions(const QStringList& args, HvndOptions* out, QString* error);
QString HvndUsage();

}  // namespace hvn::server
