// The two lists the telephone reads from its folder at the start: the names file hvn.lst (the
// speed dial list, SpeedDialBook over NamesFile) and the directory servers' cache hvncache.ds
// (ServerList::LoadCache). Either file may hold anything another program or a broken disk left.
//
// Input: byte 0 bit 0 chooses the file (0: hvn.lst, 1: hvncache.ds); the rest is the file.
//
// Checked for hvn.lst: the list holds "[Call New User]" and one item per usable line; saving the
// list and reading it again gives the same entries, and keeps every line the telephone could not
// use; saving again changes nothing (but the carriage returns at the end of an e-mail address: a
// save writes one fewer, as the line read drops the one before its line feed). For hvncache.ds: at
// most 63 addresses, four bytes each, the first of them in use; the cache written back reads as the
// same list.
#include "FuzzSupport.h"
#include "contacts/NamesFile.h"
#include "contacts/SpeedDialBook.h"
#include "directory/ServerList.h"
#include "platform/Prompter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

struct Context {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QListWidget> list;
    ScriptedPrompter prompter;
    std::unique_ptr<SpeedDialBook> book;
    QString home;
};
Context* g = nullptr;
int g_argc = 1;
char g_name[] = "fuzz_start_lists";
char* g_argv[] = {g_name, nullptr};

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input file");
    Check(f.write(bytes) == bytes.size(), "cannot write the input file");
}

QStringList Sorted(QStringList v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The entries as "name,e-mail" without carriage returns at the end, then the unusable lines.
QStringList Normal(const NamesFileContent& c) {
    QStringList v;
    for (const NameLine& e : c.entries) {
        QString t = e.name + QLatin1Char(',') + e.email;
        while (t.endsWith(QLatin1Char('\r'))) t.chop(1);
        v << t;
    }
    v = Sorted(v);
    for (const QByteArray& raw : c.unusable) v << QString::fromLatin1(raw.toHex());
    return v;
}

void NamesFileCase(const QByteArray& bytes) {
    const QString path = QDir(g->home).filePath(QString::fromLatin1(NamesFile::kFileName));
    WriteAll(path, bytes);
    g->book->LoadSpeedDial(true);
    const QStringList first = g->book->EntryTexts();
    Check(g->list->count() == first.size() + 1, "the list is not its entries and item 0");
    Check(g->list->item(0)->text() == QStringLiteral("[Call New User]"), "no [Call New User]");
    const NamesFileContent parsed = NamesFile::Parse(bytes);
    Check(first.size() == qsizetype(parsed.entries.size()), "a usable line missing in the list");
    for (const QString& e : first)
        Check(e.startsWith(QLatin1Char('2')) && e.indexOf(QLatin1Char(',')) > 0,
              "an entry that is not offline name,e-mail");

    Check(g->book->SaveSpeedDial(), "the list cannot be saved");
    const QByteArray saved = ReadAll(path);
    for (const QByteArray& raw : parsed.unusable)
        Check(saved.contains(raw), "a line the telephone could not use is lost by saving");
    g->book->LoadSpeedDial(false);
    const QStringList second = g->book->EntryTexts();
    // A name line is written "name,e-mail\n": an e-mail ending in a carriage return (a line that
    // ended in two of them) reads back without it.
    QStringList expected;
    for (QString e : first) {
        while (e.endsWith(QLatin1Char('\r'))) e.chop(1);
        expected << e;
    }
    QStringList got;
    for (QString e : second) {
        while (e.endsWith(QLatin1Char('\r'))) e.chop(1);
        got << e;
    }
    Check(Sorted(got) == Sorted(expected), "the entries read back after saving differ");
    // Saved again and again: the same entries (as above), the same lines kept.
    const QByteArray once = ReadAll(path);
    g->book->LoadSpeedDial(false);
    Check(g->book->SaveSpeedDial(), "the list cannot be saved again");
    const QByteArray twice = ReadAll(path);
    Check(Normal(NamesFile::Parse(twice)) == Normal(NamesFile::Parse(once)),
          "saving the list read back changes it");
}

void CacheCase(const QByteArray& bytes) {
    const QString path = QDir(g->home).filePath(QString::fromLatin1(ServerList::kCacheFile));
    WriteAll(path, bytes);
    ServerList list;
    const int r = list.LoadCache(path);
    if (bytes.isEmpty()) {
        Check(r == -1, "an empty cache read as a list");
        return;
    }
    Check(r == 0, "a cache that opens is refused");
    Check(list.count() >= 0 && list.count() <= ServerList::kMaxAddresses, "too many addresses");
    Check(list.bytes().size() == list.count() * 4, "addresses of other than four bytes");
    Check(list.count() * 4 <= std::uint8_t(bytes[0]), "more addresses than the cache announces");
    Check(list.bytes() == bytes.mid(1, list.count() * 4), "addresses not as in the file");
    Check(list.index() == 0, "the list does not start at its first address");
    Check(list.Current().isNull() == list.empty(), "the address in use is not the first");
    for (int i = 0; i < list.count(); ++i) {
        list.setIndex(i);
        Check(list.Current().protocol() == QAbstractSocket::IPv4Protocol, "not an IPv4 address");
    }
    list.setIndex(list.count());
    Check(list.Current().isNull(), "an address past the end of the list");

    list.SaveCache(path);
    ServerList back;
    Check(back.LoadCache(path) == 0, "the cache written back does not read");
    Check(back.bytes() == list.bytes() && back.count() == list.count(),
          "the cache written back reads as another list");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new Context;  // lives as long as the process
    g->home = ProcessHome();
    g->app = std::make_unique<QApplication>(g_argc, g_argv);
    g->list = std::make_unique<QListWidget>();
    g->book =
        std::make_unique<SpeedDialBook>(g->list.get(), g->home, g->prompter, SpeedDialBook::Host{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t which = in.U8();
    const QByteArray bytes = in.Rest();
    EmptyHome();
    if (which & 1)
        CacheCase(bytes);
    else
        NamesFileCase(bytes);
    QCoreApplication::sendPostedEvents();
    return 0;
}
