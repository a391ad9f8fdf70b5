// hvnsign: the publisher's tool. Makes a signing key pair and signs an installer.
//
//   hvnsign keygen SECRET-KEY-FILE       writes the secret key (mode 0600), prints the public key
//   hvnsign sign SECRET-KEY-FILE FILE [VERSION]
//                                        writes FILE.manifest (version, size and hash of FILE;
//                                        the version from the installer's header unless given),
//                                        FILE.manifest.sig, its signature, and FILE.sig, the
//                                        signature of FILE itself that older telephones check
//   hvnsign verify PUBLIC-KEY-HEX FILE [SIGNATURE-FILE]
//                                        with FILE.manifest beside FILE: checks the manifest's
//                                        signature and that FILE is the file it describes;
//                                        otherwise the signature of FILE itself
//   hvnsign pubkey SECRET-KEY-FILE       prints the public key of a secret key
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>
#include <cstdio>

namespace {

// The text of `hvnsign --help`; the manual page hvnsign(1) is made from it.
int Usage(std::FILE* to = stderr, int rc = 2) {
    std::fputs(
        "Usage: hvnsign keygen SECRET-KEY-FILE\n"
        "  or:  hvnsign sign SECRET-KEY-FILE INSTALLER [VERSION]\n"
        "  or:  hvnsign verify PUBLIC-KEY-HEX INSTALLER [SIGNATURE-FILE]\n"
        "  or:  hvnsign pubkey SECRET-KEY-FILE\n"
        "Signs Halvern installers with the publisher's Ed25519 key; telephones run a downloaded\n"
        "installer only with a valid manifest signed by that key that names a newer version.\n"
        "\n"
        "  keygen    writes a new secret key (mode 0600, never over an existing file) and\n"
        "            prints its public key, 64 hexadecimal digits\n"
        "  sign      writes INSTALLER.manifest (version, size and hash; the version from the\n"
        "            installer's header unless given), INSTALLER.manifest.sig and INSTALLER.sig\n"
        "  verify    checks INSTALLER against its signed manifest when INSTALLER.manifest is\n"
        "            beside it, else against its signature (default INSTALLER.sig)\n"
        "  pubkey    prints the public key of a secret key\n"
        "  --help    shows this text\n",
        to);
    return rc;
}

bool ReadSecret(const QString& path, QByteArray* sk) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "hvnsign: cannot read %s\n", qPrintable(path));
        return false;
    }
    *sk = f.read(hvn::kSecretKeyBytes + 1);
    if (sk->size() != hvn::kSecretKeyBytes) {
        std::fprintf(stderr, "hvnsign: %s is not a secret key\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return Usage();
    if (args[0] == QLatin1String("--help") || args[0] == QLatin1String("help"))
        return Usage(stdout, 0);
    const QString cmd = args[0];
    if (cmd == QLatin1String("keygen") && args.size() == 2) {
        QByteArray pk, sk;
        if (!hvn::MakeKeyPair(&pk, &sk)) return 1;
        if (QFile::exists(args[1])) {
            std::fprintf(stderr, "hvnsign: %s exists; not overwritten\n", qPrintable(args[1]));
            return 1;
        }
        QSaveFile f(args[1]);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(sk);
        if (!f.commit()) return 1;
        ::chmod(QFile::encodeName(args[1]).constData(), 0600);
        std::printf("%s\n", pk.toHex().constData());
        return 0;
    }
    if (cmd == QLatin1String("pubkey") && args.size() == 2) {
        QByteArray sk;
        if (!ReadSecret(args[1], &sk)) return 1;
        // The public key is the second half of the secret key.
        std::printf("%s\n", sk.mid(32).toHex().constData());
        return 0;
    }
    if (cmd == QLatin1String("sign") && (args.size() == 3 || args.size() == 4)) {
        QByteArray sk;
        if (!ReadSecret(args[1], &sk)) return 1;
        QFile in(args[2]);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "hvnsign: cannot read %s\n", qPrintable(args[2]));
            return 1;
        }
        const QByteArray data = in.readAll();
        int v[3] = {0, 0, 0};
        const QStringList given =
            args.size() == 4 ? args[3].split(QLatin1Char('.')) : QStringList();
        bool ok = given.size() == 3;
        for (int i = 0; ok && i < 3; ++i) v[i] = given[i].toInt(&ok);
        if (args.size() == 3) ok = hvn::InstallerHeaderVersion(data, &v[0], &v[1], &v[2]);
        if (!ok) {
            std::fprintf(stderr, "hvnsign: no version: the installer names none, give it\n");
            return 1;
        }
        const QByteArray manifest = hvn::MakeManifest(data, v[0], v[1], v[2]);
        const QByteArray sig = hvn::SignData(data, sk);
        const QByteArray manifestSig = hvn::SignData(manifest, sk);
        if (sig.size() != hvn::kSignatureBytes || manifestSig.size() != hvn::kSignatureBytes)
            return 1;
        for (const auto& [suffix, bytes] :
             {std::pair{".sig", sig}, std::pair{".manifest", manifest},
              std::pair{".manifest.sig", manifestSig}}) {
            QSaveFile out(args[2] + QString::fromLatin1(suffix));
            if (!out.open(QIODevice::WriteOnly)) return 1;
            out.write(bytes);
            if (!out.commit()) return 1;
        }
        std::printf("signed %s as version %d.%d.%d\n", qPrintable(args[2]), v[0], v[1], v[2]);
        return 0;
    }
    if (cmd == QLatin1String("verify") && (args.size() == 3 || args.size() == 4)) {
        const QByteArray pk = QByteArray::fromHex(args[1].toLatin1());
        QString why;
        const QString manifest = args[2] + QStringLiteral(".manifest");
        if (args.size() == 3 && QFile::exists(manifest)) {
            hvn::UpdateManifest m;
            if (hvn::VerifyUpdate(args[2], manifest, manifest + QStringLiteral(".sig"), pk, -1, &m,
                                  &why)) {
                std::printf("good signature: version %s\n", qPrintable(m.VersionText()));
                return 0;
            }
            std::fprintf(stderr, "hvnsign: %s\n", qPrintable(why));
            return 1;
        }
        const QString sig = args.size() == 4 ? args[3] : args[2] + QStringLiteral(".sig");
        if (hvn::VerifyInstaller(args[2], sig, pk, &why)) {
            std::puts("good signature");
            return 0;
        }
        std::fprintf(stderr, "hvnsign: %s\n", qPrintable(why));
        return 1;
    }
    return Usage();
}
