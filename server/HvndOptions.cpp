/*
 * Turns the command line into an HvndOptions in one pass from left to right, stopping at the first
 * wrong argument with a message for the user. Values are checked for form and range as they are
 * read; what depends on several options together is checked after the loop. The caller's structure
 * is written only when everything passed. IdentityPath is shared: the parser uses it to check
 * --show-identity, and the server uses it at start to find the key file.
 */
#include "server/HvndOptions.h"

#include "directory/DirWire.h"

#include <QRegularExpression>
#include <QStandardPaths>

namespace hvn::server {

// Only the scramble key is filled in from its constant. The other defaults and ranges are plain
// text here, so a change to HvndOptions.h or to a check in ParseHvndOptions has to be repeated by
// hand. The text goes through arg(), so a further % followed by a digit would be read as a
// placeholder.
QString HvndUsage() {
    return QStringLiteral(
               "Usage: hvnd --bind ADDRESS --home DIR [options]\n"
               "The directory service (UDP) and the referral service (TCP) of Halvern telephones.\n"
               "\n"
               "  --bind ADDRESS    IPv4 address to serve on (replies come from it)\n"
               "  --home DIR        folder of the account database hvnd.db (created when missing)\n"
               "  --database URL    the store: sqlite:PATH (default sqlite:DIR/hvnd.db) or\n"
               "                    postgresql://user@host:port/db, shared by several nodes\n"
               "                    (DIR is then optional)\n"
               "  --port N          UDP directory and TCP referral port (default 7770)\n"
               "  --version X.Y.Z   newest telephone version announced (default 1.1.2)\n"
               "  --prompt TEXT     upgrade prompt announced (default empty)\n"
               "  --keepalive MS    keep-alive interval announced, 10000-120000 (what telephones\n"
               "                    honour); a registration not heard of for three intervals\n"
               "                    goes offline (default 45000)\n"
               "  --test-keepalive MS\n"
               "                    the same from 100 ms, for tests only: telephones use 45000\n"
               "                    for an interval below 10000, and expire\n"
               "  --key N           scramble key of the datagrams, 0-255 (default %1)\n"
               "  --installer FILE  serve this installer, its signature FILE.sig and its signed\n"
               "                    manifest FILE.manifest (with FILE.manifest.sig) to the "
               "download\n"
               "                    clients (TCP, HTTP/0.9 requests)\n"
               "  --download-port N TCP port of the download service (default 80)\n"
               "  --turn LIST       coturn servers (STUN and TURN) handed to telephones for calls\n"
               "                    across routers: IPV4:PORT[,IPV4:PORT] (at most 4)\n"
               "  --turn-secret-file FILE  coturn's static-auth-secret (use-auth-secret): hvnd\n"
               "                    hands out TURN credentials valid for 12 hours made with it\n"
               "  --log-level L     0 nothing, 1 start, stop and failures (default), 2 every "
               "request\n"
               "  --hash-threads N  threads checking passwords (default: one per core)\n"
               "  --login-cache-key FILE\n"
               "                    a secret of at least 32 bytes, the same file at every node of\n"
               "                    a shared database: passwords proven at one node are then\n"
               "                    accepted at the others without a new Argon2id check\n"
               "  --metrics-port N  serve health and metrics (Prometheus text) on TCP\n"
               "                    127.0.0.1:N (default: none)\n"
               "  --lease-margin MS a presence row in a shared database lasts four keep-alive\n"
               "                    intervals and this (default 60000), so that the telephones\n"
               "                    of a node that died find their rows at the next node\n"
               "  --max-watched N   entries of all presence lists kept (default 2000000)\n"
               "  --max-watched-per-address N\n"
               "                    entries of the presence lists of one IPv4 address (default "
               "20000)\n"
               "  --identity FILE   the node's identity key (made at the first start, mode "
               "0600;\n"
               "                    default DIR/hvnd.key, without --home\n"
               "                    ~/.config/halvern/hvnd.key); telephones pin its public key\n"
               "  --show-identity   print the public key of the identity and exit\n"
               "  --refuse-old-login  refuse logins that carry the password in the clear\n"
               "  --help            this text\n")
        .arg(dirwire::kDefaultDirKey);
}

// The first source that is set wins: --identity as given, then the home folder, then the user's
// configuration folder. With --home /srv/h and no --identity the result is /srv/h/hvnd.key.
// Nothing is created or opened here.
QString IdentityPath(const HvndOptions& o) {
    if (!o.identity.isEmpty()) return o.identity;
    if (!o.home.isEmpty()) return o.home + QStringLiteral("/hvnd.key");
    // Nodes of a shared database without a home of their own: one key per user, which every
    // node of that user shares (copy it to the other machines).
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Without this test the path would become /halvern/hvnd.key at the root of the file system.
    // The empty result tells the callers that there is no place for a key.
    if (config.isEmpty()) return QString();
    return config + QStringLiteral("/halvern/hvnd.key");
}

bool ParseHvndOptions(const QStringList& args, HvndOptions* out, QString* error) {
    // Filled locally and copied to *out at the very end, so after a failure the caller's options
    // are unchanged.
    HvndOptions o;
    // Set before the loop so that --key can replace it; the structure's own initial value is 0,
    // not the default key.
    o.key = dirwire::kDefaultDirKey;
    bool haveBind = false;
    // Both limits are inclusive. Text that is not wholly a decimal number, or that overflows,
    // fails through ok; base 10 means that 0x10 is refused and 010 is ten. *v is overwritten on
    // failure too, so the branches below read n only after a true result.
    auto number = [](const QString& s, long long lo, long long hi, long long* v) {
        bool ok = false;
        *v = s.toLongLong(&ok, 10);
        return ok && *v >= lo && *v <= hi;
    };
    // An option given twice is not an error: the later value replaces the earlier one.
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Parsing goes on after --help, so a wrong argument behind it still makes the whole call
        // fail.
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
            continue;
        }
        if (a == QLatin1String("--show-identity")) {
            o.showIdentity = true;
            continue;
        }
        if (a == QLatin1String("--refuse-old-login")) {
            o.refuseOldLogin = true;
            continue;
        }
        // An option that takes a value has to be named here and also have a branch in the chain
        // below. Named only here, it would be accepted and its value dropped without a message;
        // with only a branch, it would be reported as unknown.
        static const QStringList withValue = {QStringLiteral("--bind"),
                                              QStringLiteral("--home"),
                                              QStringLiteral("--port"),
                                              QStringLiteral("--version"),
                                              QStringLiteral("--prompt"),
                                              QStringLiteral("--keepalive"),
                                              QStringLiteral("--key"),
                                              QStringLiteral("--log-level"),
                                              QStringLiteral("--installer"),
                                              QStringLiteral("--download-port"),
                                              QStringLiteral("--database"),
                                              QStringLiteral("--turn"),
                                              QStringLiteral("--turn-secret-file"),

                                              QStringLiteral("--hash-threads"),
                                              QStringLiteral("--max-watched"),
                                              QStringLiteral("--max-watched-per-address"),
                                              QStringLiteral("--test-keepalive"),
                                              QStringLiteral("--lease-margin"),
                                              QStringLiteral("--metrics-port"),
                                              QStringLiteral("--login-cache-key"),
                                              QStringLiteral("--identity")};
        // Tested before the value is looked for, so that a mistyped last argument is called
        // unknown and not short of a value.
        if (!withValue.contains(a)) {
            *error = QStringLiteral("unknown argument %1").arg(a);
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(a);
            return false;
        }
        // Takes the next argument whatever it looks like and moves the loop past it: --home --port
        // makes a folder named --port.
        const QString v = args[++i];
        long long n = 0;
        if (a == QLatin1String("--bind")) {
            QHostAddress addr;
            // setAddress takes IPv6 text as well, hence the second test. The directory works with
            // 32-bit addresses.
            if (!addr.setAddress(v) || addr.protocol() != QAbstractSocket::IPv4Protocol) {
                *error = QStringLiteral("--bind %1 is not an IPv4 address").arg(v);
                return false;
            }
            o.bind = addr;
            haveBind = true;
        } else if (a == QLatin1String("--home")) {
            // An empty value, as an unset shell variable gives, is refused here and in the other
            // file, folder and URL options. In the finished options an empty string means that the
            // option was not given, so it would otherwise be ignored silently.
            if (v.isEmpty()) {
                *error = QStringLiteral("--home needs a folder");
                return false;
            }
            o.home = v;
        } else if (a == QLatin1String("--identity")) {
            if (v.isEmpty()) {
                *error = QStringLiteral("--identity needs a file");
                return false;
            }
            o.identity = v;
        } else if (a == QLatin1String("--database")) {
            if (v.isEmpty()) {
                *error = QStringLiteral("--database needs a URL");
                return false;
            }
            o.database = v;
        } else if (a == QLatin1String("--port")) {
            // 0 is refused because the system would then pick a port that telephones do not know.
            // The upper limit makes the cast to quint16 lossless.
            if (!number(v, 1, 65535, &n)) {
                *error = QStringLiteral("--port %1 is not a port (1-65535)").arg(v);
                return false;
            }
            o.port = static_cast<quint16>(n);
        } else if (a == QLatin1String("--version")) {
            // The expression checks the shape and the loop the size of each part: 1.300.0 matches
            // but fails because 300 is above 255. Three digits at most keep toInt from
            // overflowing.
            static const QRegularExpression re(
                QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
            const auto m = re.match(v);
            bool ok = m.hasMatch();
            for (int k = 1; ok && k <= 3; ++k) ok = m.captured(k).toInt() <= 255;
            if (!ok) {
                *error = QStringLiteral("--version %1 is not X.Y.Z with numbers 0-255").arg(v);
                return false;
            }
            // Rebuilt from the numbers so that leading zeros go: 01.002.3 is announced as 1.2.3.
            o.version = QStringLiteral("%1.%2.%3")
                            .arg(m.captured(1).toInt())
                            .arg(m.captured(2).toInt())
                            .arg(m.captured(3).toInt());
        } else if (a == QLatin1String("--prompt")) {
            // The limit counts bytes of UTF-8, not characters: a prompt of two-byte letters may
            // have 500 of them.
            if (v.contains(QLatin1Char(';')) || v.toUtf8().size() > 1000) {
                *error = QStringLiteral("--prompt must be at most 1000 bytes without ';'");
                return false;
            }
            o.prompt = v;
        } else if (a == QLatin1String("--keepalive")) {
            // What telephones honour; they use 45000 for anything else.
            if (!number(v, 10000, 120000, &n)) {
                *error = QStringLiteral(
                             "--keepalive %1 is not a number of ms that telephones "
                             "honour (10000-120000)")
                             .arg(v);
                return false;
            }
            o.keepAliveMs = static_cast<int>(n);
        } else if (a == QLatin1String("--test-keepalive")) {
            // Writes the same field as --keepalive, so of the two the later one on the command
            // line counts. The range is wider at both ends, up to one hour, and HvndServer::Start
            // logs a note when the value is one that telephones replace.
            if (!number(v, 100, 3600000, &n)) {
                *error = QStringLiteral("--test-keepalive %1 is not a number of ms (100-3600000)")
                             .arg(v);
                return false;
            }
            o.keepAliveMs = static_cast<int>(n);
        } else if (a == QLatin1String("--key")) {
            if (!number(v, 0, 255, &n)) {
                *error = QStringLiteral("--key %1 is not a number 0-255").arg(v);
                return false;
            }
            o.key = static_cast<std::uint8_t>(n);
        } else if (a == QLatin1String("--installer")) {
            if (v.isEmpty()) {
                *error = QStringLiteral("--installer needs a file");
                return false;
            }
            o.installer = v;
        } else if (a == QLatin1String("--download-port")) {
            if (!number(v, 1, 65535, &n)) {
                *error = QStringLiteral("--download-port %1 is not a port (1-65535)").arg(v);
                return false;
            }
            o.downloadPort = static_cast<quint16>(n);
        } else if (a == QLatin1String("--turn")) {
            // One entry and then up to three more, each led by a comma, make the limit of four.
            // Blanks are not accepted; HvndServer::Start relies on the comma as the only separator
            // when it turns the list into one separated by blanks.
            static const QRegularExpression re(QStringLiteral(
                "^(\\d{1,3}\\.){3}\\d{1,3}:\\d{1,5}(,(\\d{1,3}\\.){3}\\d{1,3}:\\d{1,5}){0,3}$"));
            if (!re.match(v).hasMatch()) {
                *error =
                    QStringLiteral("--turn %1 is not IPV4:PORT[,IPV4:PORT] (at most 4)").arg(v);
                return false;
            }
            o.turn = v;
        } else if (a == QLatin1String("--turn-secret-file")) {
            if (v.isEmpty()) {
                *error = QStringLiteral("--turn-secret-file needs a file");
                return false;
            }
            o.turnSecretFile = v;
        } else if (a == QLatin1String("--login-cache-key")) {
            if (v.isEmpty()) {
                *error = QStringLiteral("--login-cache-key needs a file");
                return false;
            }
            o.loginCacheKey = v;
        } else if (a == QLatin1String("--metrics-port")) {
            // 0 cannot be asked for because the field uses it for no endpoint; leaving the option
            // out is the way to have none.
            if (!number(v, 1, 65535, &n)) {
                *error = QStringLiteral("--metrics-port %1 is not a port (1-65535)").arg(v);
                return false;
            }
            o.metricsPort = static_cast<quint16>(n);
        } else if (a == QLatin1String("--lease-margin")) {
            // 0 is allowed here and leaves the lease at its four keep-alive intervals with nothing
            // added.
            if (!number(v, 0, 600000, &n)) {
                *error =
                    QStringLiteral("--lease-margin %1 is not a number of ms (0-600000)").arg(v);
                return false;
            }
            o.leaseMarginMs = static_cast<int>(n);
        } else if (a == QLatin1String("--hash-threads")) {
            // The smallest count is 1. The field's default of 0, which stands for one thread per
            // core, is had by leaving the option out.
            if (!number(v, 1, 256, &n)) {
                *error = QStringLiteral("--hash-threads %1 is not a number 1-256").arg(v);
                return false;
            }
            o.hashThreads = static_cast<int>(n);
        } else if (a == QLatin1String("--max-watched") ||
                   a == QLatin1String("--max-watched-per-address")) {
            // Both limits share the check, and the message names the option that was typed. The
            // conditional below picks the field to write; 100000000 fits an int, so the cast loses
            // nothing.
            if (!number(v, 0, 100000000, &n)) {
                *error = QStringLiteral("%1 %2 is not a number 0-100000000").arg(a, v);
                return false;
            }
            (a == QLatin1String("--max-watched") ? o.maxWatchedTotal : o.maxWatchedPerAddress) =
                static_cast<int>(n);
        } else if (a == QLatin1String("--log-level")) {
            if (!number(v, 0, 2, &n)) {
                *error = QStringLiteral("--log-level %1 is not 0, 1 or 2").arg(v);
                return false;
            }
            o.logLevel = static_cast<int>(n);
        }
    }
    // Printing the key needs neither an address nor a store, so only the key's path is checked.
    // With --help no combination is checked at all, so that the usage can be shown without the
    // required options.
    if (o.showIdentity && !o.help) {
        // IdentityPath falls back to the user's configuration folder, so this fails only when
        // neither option is given and Qt names no such folder either.
        if (IdentityPath(o).isEmpty()) {
            *error = QStringLiteral("--show-identity needs --identity FILE or --home DIR");
            return false;
        }
    } else if (!o.help) {
        if (!haveBind) {
            *error = QStringLiteral("--bind ADDRESS is required");
            return false;
        }
        // Either one is enough to find a store: the home folder gives the default sqlite URL. With
        // --database alone home stays empty, and the server then creates no folder.
        if (o.home.isEmpty() && o.database.isEmpty()) {
            *error = QStringLiteral("--home DIR (or --database URL) is required");
            return false;
        }
    }
    *out = o;
    return true;
}

}  // namespace hvn::server
