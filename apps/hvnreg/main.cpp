// hvnreg: lists and edits the settings store of one home (HVN_HOME).
//
//   hvnreg list   'HKEY_LOCAL_MACHINE\Software\Brookfen\HVN'
//   hvnreg get    'HKLM\Software\Brookfen\HVN' name
//   hvnreg set    'HKLM\Software\Brookfen\HVN' in dword 0x8000
//   hvnreg delete 'HKLM\Software\Brookfen\HVN' [name]
//
// Exit status: 0 done, 1 the store refused (missing key or value, unreadable store), 2 bad
// command line. Messages go to stderr.
#include "platform/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

using namespace hvn;

namespace {

// Carries out one command on the store and exits. main checks the argument count against a table,
// turns the key text into a KeyArg and calls List, Get, Set or Delete, whose result becomes the
// exit status. Listed and fetched values go to stdout through Out, after ShowText has escaped the
// text or ShowValue has turned the bytes into hex, so that an entry stays on one line. Problems go
// through Usage, BadArgument or Failed, which print the message and also choose the status.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: hvnreg list KEY\n"
    "       hvnreg get KEY NAME\n"
    "       hvnreg set KEY NAME sz|dword|binary VALUE\n"
    "       hvnreg delete KEY [NAME]\n"
    "\n"
    "KEY is HIVE\\path, for example 'HKEY_LOCAL_MACHINE\\Software\\Brookfen\\HVN'; HIVE is\n"
    "HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU) or HKEY_CLASSES_ROOT (HKCR).\n"
    "NAME '' is the key's default value. list shows the subkeys, then the values, one per\n"
    "line: name, type (key, sz, dword, binary) and value, separated by tabs.\n"
    "VALUE of a dword: decimal (-2147483648 to 4294967295) or hexadecimal with 0x;\n"
    "of a binary: hexadecimal digits, two per byte (spaces allowed).\n"
    "delete without NAME deletes the key with all its subkeys and values.\n"
    "The store is the one of the home in HVN_HOME.\n";

// The bytes are written by length and without conversion to the locale, so names and texts stay in
// UTF-8.
void Out(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
}

// Returns the status so that a caller can report and leave in one statement, as BadArgument and
// Failed do too.
int Usage(const QString& problem) {
    std::fprintf(stderr, "hvnreg: %s\n%s", problem.toLocal8Bit().constData(), kUsage);
    return kExitUsage;
}

// A bad value or key on an otherwise well-formed command line: one line is enough.
int BadArgument(const QString& problem) {
    std::fprintf(stderr, "hvnreg: %s (see hvnreg help)\n", problem.toLocal8Bit().constData());
    return kExitUsage;
}

// code is the store's own result; the caller adds what it was trying to do, and both end up in the
// message.
int Failed(const QString& what, long code) {
    std::fprintf(stderr, "hvnreg: %s: %s (error %ld)\n", what.toLocal8Bit().constData(),
                 ErrorText(code).toLocal8Bit().constData(), code);
    return kExitFailed;
}

struct KeyArg {
    Hive hive;
    // What follows the first backslash, unchanged; empty stands for the hive itself.
    QString path;
    QString display;  // as the user should read it back: long hive name and path
};

// Only the first backslash separates: 'HKLM\Software\X' gives the hive HKLM and the path
// 'Software\X'. Without a backslash the whole text has to be a hive name. No result means an
// unknown hive; whether the key exists is left to the commands.
std::optional<KeyArg> ParseKey(const QString& text) {
    const qsizetype cut = text.indexOf(QLatin1Char('\\'));
    const std::optional<Hive> hive = ParseHive(cut < 0 ? text : text.left(cut));
    if (!hive) return std::nullopt;
    KeyArg k{*hive, cut < 0 ? QString() : text.mid(cut + 1), {}};
    k.display = HiveName(k.hive) + (k.path.isEmpty() ? QString() : QLatin1Char('\\') + k.path);
    return k;
}

// Gives 0 to 15, or -1 for any other character, which the parsers use as their validity test. For
// example 'b' is 1 + 10 = 11.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits per byte, spaces between them ignored.
std::optional<QByteArray> ParseHex(const QByteArray& text) {
    // The digits are collected first and paired afterwards, so a space may stand anywhere, even
    // inside a byte: '0a 1b' and '0 a1b' both give the bytes 10 and 27.
    QByteArray digits;
    for (const char c : text) {
        if (c == ' ' || c == '\t') continue;
        if (HexDigit(c) < 0) return std::nullopt;
        digits.append(c);
    }
    // An odd count would leave half a byte. No digits at all is accepted and gives an empty value.
    if (digits.size() % 2 != 0) return std::nullopt;
    QByteArray out;
    out.reserve(digits.size() / 2);
    for (qsizetype i = 0; i < digits.size(); i += 2)
        out.append(static_cast<char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
    return out;
}

// Decimal -2147483648..4294967295 (a negative number is stored as its two's complement, as the
// settings store -1 for "not tuned") or 0x followed by at most eight significant hex digits.
std::optional<uint32_t> ParseDword(const QByteArray& text) {
    // A bare '0x' is too short for this branch and goes on to the decimal one, which refuses the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t n = 0;
        for (qsizetype i = 2; i < text.size(); ++i) {
            const int d = HexDigit(text[i]);
            if (d < 0) return std::nullopt;
            n = n * 16 + static_cast<uint64_t>(d);
            // Tested after each digit, so n is at most 0xFFFFFFFF before the next step and the
            // 64-bit sum cannot wrap, however long the text. Leading zeros do no harm:
            // 0x0000000001 is 1.
            if (n > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<uint32_t>(n);
    }
    const bool negative = text.startsWith('-');
    const qsizetype first = negative ? 1 : 0;
    // Refuses an empty text and a lone minus sign.
    if (text.size() == first) return std::nullopt;
    uint64_t n = 0;
    for (qsizetype i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    if (negative) {
        // The negative side reaches only to -2147483648, so -3000000000 passes the loop above and
        // is refused here.
        if (n > 0x80000000ull) return std::nullopt;
        // The number is negated in 64 bits, where even 2147483648 fits, and then reduced to 32
        // bits: -1 becomes 0xFFFFFFFF and -2147483648 becomes 0x80000000.
        return static_cast<uint32_t>(-static_cast<int64_t>(n));
    }
    return static_cast<uint32_t>(n);
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one.
int Utf8Length(const unsigned char* p, qsizetype left) {
    const unsigned char c = p[0];
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start overlong
    // forms, so the lead bytes begin at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // Below 0x90 the form would be overlong; after 0xF4, a second byte above 0x8F would pass
        // U+10FFFF, the last code point.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test has to come first: it keeps p[1], and the bytes read in the loop below,
    // inside the text.
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
}

// A text value for one line of output: control characters and bytes that are not UTF-8 are shown
// as \xNN (a stored text may hold any bytes, such as an old scrambled password).
QByteArray ShowText(const QByteArray& data) {
    QByteArray out;
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    // The loop header has no increment because each branch moves i on by the number of bytes it
    // used.
    for (qsizetype i = 0; i < data.size();) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out.append(static_cast<char>(c));
            ++i;
            continue;
        }
        // ASCII control characters get 0 here and so are escaped; a tab or newline in a stored
        // text therefore cannot break the columns or the line.
        const int n = c >= 0x80 ? Utf8Length(p + i, data.size() - i) : 0;
        if (n > 0) {
            out.append(data.mid(i, n));
            i += n;
        } else {
            // Only one byte is escaped before decoding starts again at the next, so a bad byte
            // does not swallow good text: FF 41 is shown as \xff followed by A. The padding turns
            // 9 into 09.
            out.append("\\x").append(QByteArray::number(c, 16).rightJustified(2, '0'));
            ++i;
        }
    }
    return out;
}

// "sz\tAlice", "dword\t100 (0x00000064)", "binary\t0a1b". Bytes are only ever shown as hex, so
// a protected password never reaches the terminal as anything else.
QByteArray ShowValue(const RegValue& v) {
    // Every branch puts a tab between type and value. Get relies on this when it cuts the type
    // off.
    switch (v.type) {
        case REG_SZ:
            return "sz\t" + ShowText(v.data);
        case REG_DWORD:
            // Data that ToDword cannot read as a number is shown as its byte count and hex instead
            // of being hidden.
            if (const std::optional<uint32_t> n = v.ToDword())
                return "dword\t" + QByteArray::number(*n) + " (0x" +
                       QByteArray::number(*n, 16).rightJustified(8, '0') + ")";
            return "dword\t(" + QByteArray::number(v.data.size()) + " bytes) " + v.data.toHex();
        case REG_BINARY:
            return "binary\t" + v.data.toHex();
        default:
            // A type this tool cannot set is still listed, with its number and its bytes.
            return "type " + QByteArray::number(v.type) + "\t" + v.data.toHex();
    }
}

// The key's default value has an empty name, which would leave the first column blank.
QByteArray ShowName(const QString& name) {
    return name.isEmpty() ? QByteArray("(default)") : ShowText(name.toUtf8());
}

int List(RegistryStore& store, const KeyArg& key) {
    // Asked first so that a missing key gets its own message, apart from a store that cannot be
    // read.
    if (const long r = store.CheckKey(key.hive, key.path); r != ERROR_SUCCESS)
        return r == ERROR_FILE_NOT_FOUND ? Failed("no key " + key.display, r)
                                         : Failed("cannot read " + key.display, r);
    QStringList subKeys;
    QList<RegNamedValue> values;
    if (const long r = store.SubKeys(key.hive, key.path, &subKeys); r != ERROR_SUCCESS)
        return Failed("cannot read " + key.display, r);
    if (const long r = store.Values(key.hive, key.path, &values); r != ERROR_SUCCESS)
        return Failed("cannot read " + key.display, r);
    // Both lists have been read completely by now, so a read error never leaves half a listing on
    // stdout.
    for (const QString& sub : subKeys) Out(ShowText(sub.toUtf8()) + "\tkey");
    for (const RegNamedValue& v : values) Out(ShowName(v.name) + "\t" + ShowValue(v.value));
    return kExitOk;
}

int Get(RegistryStore& store, const KeyArg& key, const QString& name) {
    RegValue v;
    const long r = store.GetValue(key.hive, key.path, name, &v);
    if (r == ERROR_FILE_NOT_FOUND) {
        // The store gives the same code for a missing key and a missing value; a second question
        // finds out which one to name.
        if (store.CheckKey(key.hive, key.path) == ERROR_FILE_NOT_FOUND)
            return Failed("no key " + key.display, r);
        return Failed("no value '" + name + "' in " + key.display, r);
    }
    if (r != ERROR_SUCCESS) return Failed("cannot read " + key.display, r);
    const QByteArray shown = ShowValue(v);
    // Prints only what follows the type: 'dword', a tab and '100 (0x00000064)' becomes '100
    // (0x00000064)'.
    Out(shown.mid(shown.indexOf('\t') + 1));
    return kExitOk;
}

int Set(RegistryStore& store, const KeyArg& key, const QString& name, const QString& type,
        const QByteArray& text) {
    // The value is built completely before the store is changed. The type words are compared
    // exactly, so 'DWORD' is refused.
    RegValue v;
    if (type == QLatin1String("sz")) {
        v = {REG_SZ, text};  // the bytes exactly as given
    } else if (type == QLatin1String("dword")) {
        const std::optional<uint32_t> n = ParseDword(text);
        if (!n)
            return BadArgument("bad dword '" + QString::fromLocal8Bit(text) +
                               "': give -2147483648 to 4294967295, or 0x and up to 8 hex digits");
        v = RegValue::Dword(*n);
    } else if (type == QLatin1String("binary")) {
        const std::optional<QByteArray> bytes = ParseHex(text);
        if (!bytes)
            return BadArgument("bad hex '" + QString::fromLocal8Bit(text) +
                               "': give two hexadecimal digits per byte");
        v = RegValue::Binary(*bytes);
    } else {
        return BadArgument("unknown type '" + type + "' (sz, dword or binary)");
    }
    // Reached only with a valid value, so a mistyped number or type does not leave a new, empty
    // key behind.
    if (const long r = store.CreateKey(key.hive, key.path); r != ERROR_SUCCESS)
        return Failed("cannot create " + key.display, r);
    if (const long r = store.SetValue(key.hive, key.path, name, v); r != ERROR_SUCCESS)
        return Failed("cannot set '" + name + "' in " + key.display, r);
    return kExitOk;
}

int Delete(RegistryStore& store, const KeyArg& key, const std::optional<QString>& name) {
    // A name that is absent and a name that is empty mean different things: without one the whole
    // key goes, while '' removes just the default value.
    if (name) {
        const long r = store.DeleteValue(key.hive, key.path, *name);
        if (r == ERROR_FILE_NOT_FOUND) {
            if (store.CheckKey(key.hive, key.path) == ERROR_FILE_NOT_FOUND)
                return Failed("no key " + key.display, r);
            return Failed("no value '" + *name + "' in " + key.display, r);
        }
        if (r != ERROR_SUCCESS) return Failed("cannot delete '" + *name + "' in " + key.display, r);
        return kExitOk;
    }
    // 'HKLM' and 'HKLM\' leave an empty path and 'HKLM\\' leaves a single backslash. All three
    // mean the hive itself and are refused before DeleteKey is called.
    if (key.path.isEmpty() || key.path == QLatin1String("\\"))
        return BadArgument("a hive cannot be deleted, only keys in it");
    const long r = store.DeleteKey(key.hive, key.path);
    if (r == ERROR_FILE_NOT_FOUND) return Failed("no key " + key.display, r);
    if (r != ERROR_SUCCESS) return Failed("cannot delete " + key.display, r);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are kept as raw bytes, because Set stores the text of an sz value undecoded; the
    // other arguments are decoded where they are used.
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i) args.append(QByteArray(argv[i]));
    if (args.isEmpty()) return Usage("no command");
    const QByteArray command = args.takeFirst();
    // Help that was asked for goes to stdout with status 0, whereas Usage writes the same text to
    // stderr with status 2.
    if (command == "help" || command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }

    struct Shape {
        const char* name;
        // Counted without the command word itself, which has already been taken off args.
        int minArgs, maxArgs;
    };
    static const Shape kCommands[] = {
        {"list", 1, 1}, {"get", 2, 2}, {"set", 4, 4}, {"delete", 1, 2}};
    const Shape* shape = nullptr;
    for (const Shape& s : kCommands) {
        if (command == s.name) shape = &s;
    }
    if (!shape) return Usage("unknown command '" + QString::fromLocal8Bit(command) + "'");
    // This check is what makes the fixed indexes below valid: args[0] for every command, up to
    // args[3] for set.
    if (args.size() < shape->minArgs || args.size() > shape->maxArgs)
        return Usage(QStringLiteral("wrong number of arguments for %1").arg(shape->name));

    const QString keyText = QString::fromLocal8Bit(args[0]);
    const std::optional<KeyArg> key = ParseKey(keyText);
    if (!key)
        return BadArgument(
            "bad key '" + keyText +
            "': it begins with HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU) or "
            "HKEY_CLASSES_ROOT (HKCR)");

    RegistryStore& store = RegistryStore::Default();
    const auto arg = [&](int i) { return QString::fromLocal8Bit(args[i]); };
    int rc;
    // The final else stands for delete, since unknown commands have already left. A command added
    // to the table needs its own branch here, or it would run Delete.
    if (command == "list")
        rc = List(store, *key);
    else if (command == "get")
        rc = Get(store, *key, arg(1));
    else if (command == "set")
        rc = Set(store, *key, arg(1), arg(2), args[3]);
    else
        rc = Delete(store, *key, args.size() > 1 ? std::optional<QString>(arg(1)) : std::nullopt);
    std::fflush(stdout);
    return rc;
}
