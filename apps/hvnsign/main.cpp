// hvnsign: the publisher's tool. Makes a signing key pair and signs an installer.
//
//   hvnsign keygen SECRET-KEY-FILE       writes the secret key (mode 0600), prints the public key
//   hvnsign sign SECRET-KEY-FILE FILE    writes FILE.sig, the detached signature of FILE
//   hvnsign verify PUBLIC-KEY-HEX FILE [SIGNATURE-FILE]
//   hvnsign pubkey SECRET-KEY-FILE       prints the public key of a secret key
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
        "usage: hvnsign keygen SECRET-KEY-FILE\n"
        "       hvnsign sign SECRET-KEY-FILE INSTALLER   (writes INSTALLER.sig)\n"
        "       hvnsign verify PUBLIC-KEY-HEX INSTALLER [SIGNATURE-FILE]\n"
        "       hvnsign pubkey SECRET-KEY-FILE\n"
        "Signs Halvern installers with the publisher's Ed25519 key; telephones run a downloaded\n"
        "installer only with a valid signature by that key.\n"
        "\n"
        "  keygen    writes a new secret key (mode 0600, never over an existing file) and\n"
        "            prints its public key, 64 hexadecimal digits\n"
        "  sign      writes the detached signature INSTALLER.sig\n"
        "  verify    checks INSTALLER against its signature (default INSTALLER.sig)\n"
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
    if (cmd == QLatin1String("sign") && args.size() == 3) {
        QByteArray sk;
        if (!ReadSecret(args[1], &sk)) return 1;
        QFile in(args[2]);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "hvnsign: cannot read %s\n", qPrintable(args[2]));
            return 1;
        }
        const QByteArray sig = hvn::SignData(in.readAll(), sk);
        if (sig.size() != hvn::kSignatureBytes) return 1;
        QSaveFile out(args[2] + QStringLiteral(".sig"));
        if (!out.open(QIODevice::WriteOnly)) return 1;
        out.write(sig);
        return out.commit() ? 0 : 1;
    }
    if (cmd == QLatin1String("verify") && (args.size() == 3 || args.size() == 4)) {
        const QByteArray pk = QByteArray::fromHex(args[1].toLatin1());
        QString why;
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
