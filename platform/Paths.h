#pragma once
// Where one installation of the telephone keeps its files on Linux.
//
// HVN_HOME (default $XDG_DATA_HOME/halvern, else ~/.local/share/halvern) is the root of one
// installation; two telephones on one machine use two homes. Folders are created with mode 0700.
#include <QHostAddress>
#include <QString>

namespace hvn::Paths {

// Root of this installation ($HVN_HOME); created on first use.
QString Home();
// The settings store (the registry's hives), one SQLite file per home.
QString RegistryFile();
// Default installation folder when the store names none: $HVN_HOME/program.
QString DefaultInstallDir();
// The debug log: $HVN_HOME/hvn.log.
QString LogFile();
// Stand-ins for the Windows folder and the desktop folder.
QString WindowsDir();
QString DesktopDir();
// Per-user key of the data protection ($HVN_KEY_FILE, else $XDG_CONFIG_HOME/halvern/protect.key).
QString ProtectionKeyFile();
// Name of the local socket the running telephone of this home listens on.
QString InstanceSocketName();
// Local IPv4 address every socket binds to ($HVN_BIND, default any address).
QHostAddress BindAddress();
// Creates a folder (and its parents) with mode 0700; true when it exists afterwards.
bool EnsureDir(const QString& path);

}  // namespace hvn::Paths
