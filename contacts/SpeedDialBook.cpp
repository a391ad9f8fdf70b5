#include "contacts/SpeedDialBook.h"

#include "platform/Prompter.h"
#include "platform/audio/SoundPlayer.h"

#include <QDir>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QSet>

#include <algorithm>

namespace hvn {

namespace {

const QString kCallNewUser = QStringLiteral("[Call New User]");

// The two presence marks: a hollow grey ring offline, a filled green dot online.
QIcon Mark(int image) {
    // Drawn on first use and kept, because a QPixmap needs the GUI application to exist, which a
    // namespace-level object could not count on. image must be 0 or 1, as it indexes the array.
    static QIcon marks[2];
    if (marks[image].isNull()) {
        QPixmap pm(10, 10);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        if (image == 1) {
            p.setBrush(QColor(0, 170, 0));
            p.setPen(QColor(0, 100, 0));
        } else {
            p.setBrush(Qt::NoBrush);
            p.setPen(QColor(128, 128, 128));
        }
        p.drawEllipse(1, 1, 8, 8);
        p.end();
        marks[image] = QIcon(pm);
    }
    return marks[image];
}

// Name and e-mail of an entry text: from its second character to the first comma, and after.
void SplitEntry(const QString& entry, QString* name, QString* email) {
    const qsizetype comma = entry.indexOf(QLatin1Char(','));
    if (comma < 0) {
        *name = entry.mid(1);
        email->clear();
        return;
    }
    *name = entry.mid(1, comma - 1);
    *email = entry.mid(comma + 1);
}

}  // namespace

SpeedDialBook::SpeedDialBook(QListWidget* list, QString folder, IPrompter& prompter, Host host)
    : list_(list), folder_(std::move(folder)), prompter_(prompter), host_(std::move(host)) {}

QString SpeedDialBook::FilePath() const {
    return QDir(folder_).filePath(QString::fromLatin1(NamesFile::kFileName));
}

// Both prefixes are four characters wide, which lets BuddyUpdate and ResolveSelectedEntry strip
// either with mid(4). A new wording must keep that width.
QString SpeedDialBook::Prefix(bool online) const {
    if (!Access()) return {};
    return online ? QStringLiteral("On, ") : QStringLiteral("    ");
}

void SpeedDialBook::SetImage(QListWidgetItem* item, int image) {
    item->setData(kImageRole, image);
    item->setIcon(Mark(image));
}

// The item has no parent and belongs to the caller until list_->addItem takes it over. '1' sorts
// before '2', which puts online people ahead of the others.
QListWidgetItem* SpeedDialBook::MakeItem(const QString& name, const QString& email, bool online) {
    auto* item = new QListWidgetItem(Prefix(online) + name);
    item->setData(kEntryRole,
                  QString(QLatin1Char(online ? '1' : '2')) + name + QLatin1Char(',') + email);
    SetImage(item, online ? 1 : 0);
    return item;
}

void SpeedDialBook::LoadSpeedDial(bool firstLoad) {
    // A reload (after the editor, the accessibility command) keeps what the directory said of
    // the people still listed: whoever was online stays so, and the directory's answer to the
    // presence list sent again announces nobody a second time.
    QSet<QString> online;
    if (!firstLoad) {
        for (const QString& entry : EntryTexts()) {
            const qsizetype comma = entry.indexOf(QLatin1Char(','));
            if (entry.startsWith(QLatin1Char('1')) && comma >= 0)
                online.insert(entry.mid(comma + 1));
        }
    }
    list_->clear();
    auto* first = new QListWidgetItem(kCallNewUser);
    SetImage(first, 0);
    list_->addItem(first);
    NamesFileContent content;
    unusable_.clear();
    if (NamesFile::Load(FilePath(), &content)) {
        Log("LOADNAMES", QStringLiteral("Reading Database"));
        for (const NameLine& e : content.entries)
            list_->addItem(MakeItem(e.name, e.email, online.contains(e.email)));
        unusable_ = std::move(content.unusable);
    }
    Sort();
    if (host_.online && host_.online() && host_.buddyStart) host_.buddyStart();
}

// SplitEntry drops the presence digit, so the file holds only name and e-mail. unusable_ is handed
// over as well, or Save would lose those lines.
bool SpeedDialBook::SaveSpeedDial() {
    NamesFileContent content;
    for (const QString& entry : EntryTexts()) {
        NameLine line;
        SplitEntry(entry, &line.name, &line.email);
        content.entries.push_back(line);
    }
    content.unusable = unusable_;
    if (!NamesFile::Save(FilePath(), content)) {
        prompter_.MessageBox(QStringLiteral("Unable to save database of names"),
                             QStringLiteral("CRITICAL ERROR"), MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

void SpeedDialBook::AddNameToDatabase(const QString& name, const QString& email) {
    Log("ADDNAMETODATABASE", QStringLiteral("Adding User %1 - %2").arg(name, email));
    NamesFile::Append(FilePath(), name, email);
}

QStringList SpeedDialBook::EntryTexts() const {
    QStringList out;
    for (int i = 0; i < list_->count(); ++i)
        if (const QVariant v = list_->item(i)->data(kEntryRole); v.isValid()) out << v.toString();
    return out;
}

// Entries are tried in list order, e-mail before name, and the first hit decides the wording. The
// two-argument arg() fills both places in one pass, so a "%2" inside a name stays as typed.
bool SpeedDialBook::IsInSpeedDial(const QString& name, const QString& email, bool quiet) {
    const QString text = QStringLiteral(
        "%1 is already on your speed dial list as %2.\nPlease use "
        "that entry.");
    for (const QString& entry : EntryTexts()) {
        QString n, e;
        SplitEntry(entry, &n, &e);
        if (email == e) {
            if (!quiet) prompter_.MessageBox(text.arg(email, n), QStringLiteral("Halvern"), MB_OK);
            return true;
        }
        if (name == n) {
            if (!quiet) prompter_.MessageBox(text.arg(name, e), QStringLiteral("Halvern"), MB_OK);
            return true;
        }
    }
    return false;
}

void SpeedDialBook::AddToSpeedDial(const QString& name, const QString& email) {
    list_->addItem(MakeItem(name, email, false));
    Sort();
    SaveSpeedDial();
    // The directory watches only whom it was told of: the new entry's presence comes once the
    // list has gone again (those already online are unchanged by the answer).
    if (host_.online && host_.online() && host_.buddyStart) host_.buddyStart();
}

bool SpeedDialBook::ResolveSelectedEntry(QString& name, QString& email) {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return false;
    QListWidgetItem* item = selected.first();
    QString display = item->text().left(255);
    // With accessibility on, four characters are cut from the new-user item too, although it has
    // no prefix: "[Call New User]" becomes "l New User]". The test below looks at the ending only
    // and still recognises it.
    if (Access()) display = display.mid(4);
    if (!display.endsWith(QLatin1String("New User]"))) {
        name = display;
        const QString entry = item->data(kEntryRole).toString();
        const qsizetype comma = entry.indexOf(QLatin1Char(','));
        email = comma < 0 ? QString() : entry.mid(comma + 1);
        return true;
    }
    QString n = display, e;
    if (!host_.newName || host_.newName(&n, &e) != IDOK) return false;
    name = n;
    email = e;
    // name and email are already overwritten when a duplicate returns false, so callers must go by
    // the result.
    if (IsInSpeedDial(name, email, false)) return false;
    AddToSpeedDial(name, email);
    return true;
}

QString SpeedDialBook::BuildBuddyList() const {
    QStringList emails;
    for (const QString& entry : EntryTexts()) {
        const qsizetype comma = entry.indexOf(QLatin1Char(','));
        emails << (comma < 0 ? QString() : entry.mid(comma + 1));
    }
    return emails.join(QLatin1Char(';'));
}

SpeedDialBook::Change SpeedDialBook::BuddyUpdate(const QString& email, const QString& presence) {
    QListWidgetItem* item = nullptr;
    for (int i = 0; i < list_->count() && !item; ++i) {
        const QString entry = list_->item(i)->data(kEntryRole).toString();  // "" for item 0
        const qsizetype comma = entry.indexOf(QLatin1Char(','));
        if (comma >= 0 && entry.mid(comma + 1) == email) item = list_->item(i);
    }
    if (!item) {
        Log("BUDDYUPDATE", QStringLiteral("FAILED - EMail: %1").arg(email));
        return Change::NotFound;
    }
    QString display = item->text().left(kDisplayMax);
    QString entry = item->data(kEntryRole).toString();
    const int image = item->data(kImageRole).toInt();
    const QString who = Access() ? display.mid(4) : display;
    Change change = Change::Unchanged;
    const bool online = presence != QLatin1String("x");
    entry[0] = QLatin1Char(online ? '1' : '2');
    if (!online && image != 0) {
        change = Change::WentOffline;
        if (host_.playSound) host_.playSound(QStringLiteral("off.wav"), kSndAsync);
        if (host_.notify) host_.notify(QStringLiteral("%1 has gone offline").arg(who));
    } else if (online && image == 0) {
        change = Change::CameOnline;
        if (host_.playSound) host_.playSound(QStringLiteral("on.wav"), kSndAsync | kSndNoStop);
        if (host_.notify) host_.notify(QStringLiteral("%1 has come online").arg(who));
    }
    Log("BUDDYUPDATE",
        QStringLiteral("%1 - %2 is %3 (mark %4)")
            .arg(who, email, online ? QStringLiteral("online") : QStringLiteral("offline"))
            .arg(online ? 1 : 0));
    if (Access()) display = Prefix(online) + display.mid(4);
    item->setText(display);
    item->setData(kEntryRole, entry);
    SetImage(item, online ? 1 : 0);
    Sort();
    return change;
}

// Null and empty differ here: only a null text stands for item 0. Bytes are compared as unsigned,
// so UTF-8 letters beyond ASCII sort after "z", whatever the sign of the platform's char.
int SpeedDialBook::CompareEntries(const QString* a, const QString* b) {
    if (!a || a->isNull()) return (!b || b->isNull()) ? 0 : -1;
    if (!b || b->isNull()) return 1;
    const QByteArray x = a->toUtf8(), y = b->toUtf8();
    const auto* px = reinterpret_cast<const unsigned char*>(x.constData());
    const auto* py = reinterpret_cast<const unsigned char*>(y.constData());
    if (std::lexicographical_compare(px, px + x.size(), py, py + y.size())) return -1;
    if (std::lexicographical_compare(py, py + y.size(), px, px + x.size())) return 1;
    return 0;
}

// takeItem only detaches, so the item pointers stay valid, but the widget loses its current item
// and selection; both are noted first and put back at the end. stable_sort leaves equal entries in
// their previous order.
void SpeedDialBook::Sort() {
    QListWidgetItem* current = list_->currentItem();
    QList<QListWidgetItem*> selected = list_->selectedItems();
    std::vector<QListWidgetItem*> items;
    while (list_->count() > 0) items.push_back(list_->takeItem(0));
    std::stable_sort(items.begin(), items.end(), [](QListWidgetItem* l, QListWidgetItem* r) {
        const QVariant lv = l->data(kEntryRole), rv = r->data(kEntryRole);
        const QString ls = lv.isValid() ? lv.toString() : QString();
        const QString rs = rv.isValid() ? rv.toString() : QString();
        return CompareEntries(&ls, &rs) < 0;
    });
    for (QListWidgetItem* item : items) list_->addItem(item);
    if (current) list_->setCurrentItem(current, QItemSelectionModel::NoUpdate);
    for (QListWidgetItem* item : selected) item->setSelected(true);
}

void SpeedDialBook::RefreshDisplayTexts() {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        // The text is rebuilt from the entry text, not from the old display text, because the
        // setting has changed and no longer tells whether that one had a prefix.
        if (!item->data(kEntryRole).isValid()) continue;
        QString name, email;
        SplitEntry(item->data(kEntryRole).toString(), &name, &email);
        item->setText(Prefix(item->data(kImageRole).toInt() == 1) + name);
    }
}

}  // namespace hvn
