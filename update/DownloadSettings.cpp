/*
 * Supplies the download server and publisher key, reading the machine-wide settings key through
 * RegKey and using the build's values for what is absent.
 */
#include "update/DownloadSettings.h"

#include "platform/RegKey.h"
#include "shell/PhoneSettings.h"
#include "update/Signature.h"

namespace hvn {
namespace {

// Both checks come before decoding because QByteArray::fromHex skips characters that are not hex
// digits. Exactly 64 digits must remain after trimming; 63 digits, or 64 characters with one 'g',
// give an empty array.
QByteArray FromHex(const QString& text) {
    const QByteArray t = text.trimmed().toLatin1();
    if (t.size() != 2 * kPublisherKeyBytes) return {};
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return QByteArray::fromHex(t);
}

}  // namespace

DownloadServer DefaultDownloadServer() {
    return {QStringLiteral(HVN_DEFAULT_DOWNLOAD_SERVER),
            static_cast<quint16>(QStringLiteral(HVN_DEFAULT_DOWNLOAD_PORT).toUInt())};
}

QByteArray DefaultPublisherKey() {
    return FromHex(QStringLiteral(HVN_PUBLISHER_KEY));
}

DownloadServer ReadDownloadServer(RegistryStore& store) {
    DownloadServer s = DefaultDownloadServer();
    RegKey key(store);
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) != ERROR_SUCCESS) return s;
    QString host;
    // Host and port fall back separately, so a blank host still allows a configured port. Port
    // 65535 is accepted, while 0 and 65536 keep the default.
    if (key.QueryString(QStringLiteral("DownloadServer"), &host, 255) == ERROR_SUCCESS &&
        !host.trimmed().isEmpty())
        s.host = host.trimmed();
    uint32_t port = 0;
    if (key.QueryDword(QStringLiteral("DownloadPort"), &port) == ERROR_SUCCESS && port > 0 &&
        port < 65536)
        s.port = static_cast<quint16>(port);
    return s;
}

QByteArray ReadPublisherKey(RegistryStore& store) {
    RegKey key(store);
    QString hex;
    if (key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
        key.QueryString(QStringLiteral("PublisherKey"), &hex, 128) == ERROR_SUCCESS)
        return FromHex(hex);
    return DefaultPublisherKey();
}

}  // namespace hvn
