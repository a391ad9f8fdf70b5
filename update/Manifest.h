#pragma once
// The signed manifest of an update: what the publisher vouches for is not just "these bytes" but
// "version X.Y.Z, this many bytes, this hash". A signature over the installer alone would let
// whoever controls the download server (or the path to it) serve an older, publisher-signed
// installer and roll every telephone back; the manifest names the version, and the telephone and
// the updater refuse anything not newer than the running program.
//
// The manifest is a short text, signed as it stands (Ed25519, the publisher key):
//
//   Halvern update manifest 1
//   version 1.2.0
//   size 1234567
//   blake2b-256 <64 lower-case hex digits>
//
// four lines, each ended by a line feed, in this order, nothing else. The installer itself names
// its version in its header (version="X.Y.Z"); when it does, that must be the manifest's too.
#include <QByteArray>
#include <QString>

#include <cstdint>

namespace hvn {

inline constexpr int kMaxManifestBytes = 512;

struct UpdateManifest {
    int major = 0, minor = 0, build = 0;
    std::int64_t size = 0;
    QByteArray hash;  // 32 raw bytes
    QString VersionText() const;
    long Number() const;
};

// The BLAKE2b-256 hash of an installer.
QByteArray InstallerHash(const QByteArray& data);
// The manifest text of `installer` as version major.minor.build.
QByteArray MakeManifest(const QByteArray& installer, int major, int minor, int build);
// The version an installer names in its header (version="X.Y.Z"), or false.
bool InstallerHeaderVersion(const QByteArray& installer, int* major, int* minor, int* build);
// Parses a manifest strictly; false for anything but the four lines above.
bool ParseManifest(const QByteArray& text, UpdateManifest* out);

// The checks, each false with the reason in *why in plain words a user can read.
// The manifest is signed by `publisherKey`, well-formed and names a version newer than
// `runningVersion` (VersionNumber).
bool CheckManifest(const QByteArray& text, const QByteArray& signature,
                   const QByteArray& publisherKey, long runningVersion, UpdateManifest* out,
                   QString* why);
// The installer is the one the manifest describes: its size, its hash and (when its header names
// one) its version.
bool CheckInstaller(const QByteArray& installer, const UpdateManifest& manifest, QString* why);
// Both, from files (the installer, its manifest and the manifest's signature).
bool VerifyUpdate(const QString& installer, const QString& manifestFile,
                  const QString& manifestSignatureFile, const QByteArray& publisherKey,
                  long runningVersion, UpdateManifest* out, QString* why);

}  // namespace hvn
