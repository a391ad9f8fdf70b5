// The updater's and the telephone's check of a downloaded update, fed what a download server
// (or whoever sits on the path to it) may serve: a manifest, its signature, the installer and
// the installer's own signature file, from the point where they are checked (update/Manifest.h,
// update/Signature.h), with the publisher key of this process.
//
// Input: one byte `how`, then three length-prefixed pieces (16-bit length, then the bytes):
// the manifest text (modulo 1024), the manifest's signature (modulo 128), the installer (modulo
// 8192); the rest is the installer's signature file. `how` % 4 chooses the signatures:
//   0 as given; 1 the manifest signed by the publisher (the checks behind the signature run);
//   2 the manifest signed by another key; 3 as 1, with the manifest's size and hash lines made
//   to fit the installer (its version lines still the input's).
// Checked: whatever is accepted is signed by the publisher, names a version newer than the
// running one and describes the installer exactly (size, hash, the version its header names);
// every refusal says why; the installer's signature file is accepted only when it is a valid
// signature of the installer by the publisher.
#include "FuzzSupport.h"
#include "shell/CPhoneApp.h"
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QDir>
#include <QFile>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

struct Keys {
    QByteArray publisher, secret, otherSecret;
    Keys() {
        QByteArray otherPublic;
        Check(MakeKeyPair(&publisher, &secret) && MakeKeyPair(&otherPublic, &otherSecret),
              "no key pair");
    }
};

const Keys& K() {
    static Keys keys;
    return keys;
}

void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    Check(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size(), "cannot write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Keys& keys = K();
    Input in(data, size);
    const int how = in.U8() % 4;
    QByteArray manifest = in.Piece(1024);
    QByteArray manifestSignature = in.Piece(128);
    const QByteArray installer = in.Piece(8192);
    const QByteArray installerSignature = in.Rest();
    if (how == 3) {
        // The size and hash lines of the installer at hand, the rest of the text as it came.
        QList<QByteArray> lines = manifest.split('\n');
        for (QByteArray& l : lines) {
            if (l.startsWith("size ")) l = "size " + QByteArray::number(installer.size());
            if (l.startsWith("blake2b-256 ")) l = "blake2b-256 " + InstallerHash(installer).toHex();
        }
        manifest = lines.join('\n');
    }
    if (how == 1 || how == 3) manifestSignature = SignData(manifest, keys.secret);
    if (how == 2) manifestSignature = SignData(manifest, keys.otherSecret);
    const long running =
        VersionNumber(ProgramVersion.major, ProgramVersion.minor, ProgramVersion.patch);

    UpdateManifest m;
    QString why;
    const bool manifestOk =
        CheckManifest(manifest, manifestSignature, keys.publisher, running, &m, &why);
    if (manifestOk) {
        Check(VerifyData(manifest, manifestSignature, keys.publisher), "unsigned manifest taken");
        UpdateManifest parsed;
        Check(ParseManifest(manifest, &parsed), "a manifest that does not parse was taken");
        Check(m.Number() > running, "a version not newer than the running one was taken");
        Check(manifest.size() <= kMaxManifestBytes, "an oversized manifest was taken");
    } else {
        Check(!why.isEmpty(), "a manifest refused without a reason");
    }
    if (manifestOk) {
        why.clear();
        if (CheckInstaller(installer, m, &why)) {
            Check(installer.size() == m.size, "an installer of another size was taken");
            Check(InstallerHash(installer) == m.hash, "an installer of another hash was taken");
            int major = 0, minor = 0, build = 0;
            if (InstallerHeaderVersion(installer, &major, &minor, &build))
                Check(VersionNumber(major, minor, build) == m.Number(),
                      "an installer naming another version was taken");
        } else {
            Check(!why.isEmpty(), "an installer refused without a reason");
        }
    }
    // The same from files, as the updater reads them.
    const QDir home(ProcessHome());
    const QString file = home.filePath(QStringLiteral("update.run"));
    Write(file, installer);
    Write(file + QStringLiteral(".manifest"), manifest);
    Write(file + QStringLiteral(".manifest.sig"), manifestSignature);
    Write(file + QStringLiteral(".sig"), installerSignature);
    UpdateManifest fromFiles;
    why.clear();
    const bool filesOk = VerifyUpdate(file, file + QStringLiteral(".manifest"),
                                      file + QStringLiteral(".manifest.sig"), keys.publisher,
                                      running, &fromFiles, &why);
    Check(filesOk == (manifestOk && CheckInstaller(installer, m, nullptr)),
          "the files and the bytes are judged differently");
    why.clear();
    const bool signatureOk =
        VerifyInstaller(file, file + QStringLiteral(".sig"), keys.publisher, &why);
    Check(signatureOk == (installerSignature.size() == kSignatureBytes &&
                          VerifyData(installer, installerSignature, keys.publisher)),
          "the installer's signature file judged wrongly");
    if (!signatureOk) Check(!why.isEmpty(), "a signature refused without a reason");
    return 0;
}
