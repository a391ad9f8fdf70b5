#pragma once
// Settings of the download and the updater, read from the telephone's settings key:
//   DownloadServer  text   host name of the download server (default: the build's)
//   DownloadPort    number TCP port of the download server (default: the build's, 80)
//   PublisherKey    text   64 hex digits, the Ed25519 key installers must be signed with
//                          (default: the build's key)
#include "update/CDownload.h"

#include <QByteArray>

namespace hvn {

class RegistryStore;

DownloadServer ReadDownloadServer(RegistryStore& store);
// The publisher key as 32 raw bytes; empty when the setting holds something else.
QByteArray ReadPublisherKey(RegistryStore& store);
// The build's defaults.
DownloadServer DefaultDownloadServer();
QByteArray DefaultPublisherKey();

}  // namespace hvn
