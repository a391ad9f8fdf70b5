/*
 * Keeps missed calls as the items of a combo box, with no separate data behind them: the texts are
 * the records. Item 0 is the header, the entries follow from oldest to newest, and the clear line
 * is last once there is an entry. AddMissedCall keeps this order and the count in the header;
 * OnSelChange relies on it to tell the items apart, then splits the chosen text back into name and
 * e-mail for the call-back.
 */
#include "contacts/CMissedCallList.h"

#include "platform/Prompter.h"
#include "platform/WindowMessages.h"

namespace hvn {

namespace {

const QString kNoCallers = QStringLiteral("*** No New Callers ***");
const QString kClearLine = QStringLiteral("*** Clear Calls List ***");
// ParseEntry finds the name by this width, so it must match the time format in FormatEntry:
// 2+1+2+1+2+1+2 = 11.
constexpr int kTimeWidth = 11;                                         // "%m/%d-%H:%M"
const QString kAfterTime = QStringLiteral("     ");                    // five blanks
const QString kAfterName = QStringLiteral("                     \t");  // twenty-one and a tab

QString Header(int entries) {
    return QStringLiteral("*** %1 New Calls ***").arg(entries);
}

}  // namespace

CMissedCallList::CMissedCallList(QWidget* parent) : QComboBox(parent) {
    clock_ = [] { return QDateTime::currentDateTime(); };
    // The activated signal comes from the user's choice only, so setCurrentIndex in the code below
    // doesn't reach OnSelChange.
    connect(this, &QComboBox::activated, this, &CMissedCallList::OnSelChange);
}

// The owner and the prompter are kept as plain pointers and must outlive their use here. Attaching
// also empties the list.
void CMissedCallList::Attach(const MessagePort* owner, unsigned message, IPrompter* prompter) {
    owner_ = owner;
    message_ = message;
    prompter_ = prompter;
    Reset();
}

void CMissedCallList::Reset() {
    clear();
    addItem(kNoCallers);
    setCurrentIndex(0);
}

// Header and clear line are taken off: five items are three entries, and a lone header is none.
int CMissedCallList::EntryCount() const {
    return count() < 2 ? 0 : count() - 2;
}

QString CMissedCallList::FormatEntry(const QDateTime& when, const QString& name,
                                     const QString& email) {
    return when.toString(QStringLiteral("MM/dd-HH:mm")) + kAfterTime + name + kAfterName + email;
}

// Cuts by position from both ends, so blanks in the name do no harm. For "Ann" the name starts at
// 11+5 = 16 and the tab is at 40; 40-21 = 19 ends the name, which gives three characters. Either
// output may be null.
bool CMissedCallList::ParseEntry(const QString& entry, QString* name, QString* email) {
    const qsizetype tab = entry.lastIndexOf(QLatin1Char('\t'));
    const qsizetype nameStart = kTimeWidth + kAfterTime.size();
    const qsizetype nameEnd = tab - (kAfterName.size() - 1);
    if (tab < 0 || nameEnd < nameStart) return false;
    if (name) *name = entry.mid(nameStart, nameEnd - nameStart);
    if (email) *email = entry.mid(tab + 1);
    return true;
}

void CMissedCallList::AddMissedCall(const QString& name, const QString& email) {
    if (count() == 0) addItem(kNoCallers);  // never attached: the header first
    // New entries go in before the clear line, so item 1 is the oldest.
    if (EntryCount() >= kMaxEntries) removeItem(1);
    // 1.-3. The new count in the header; the clear line with the first entry.
    const int entries = count() < 2 ? 1 : count() - 1;
    // The count includes the entry that is still to be inserted: a header alone gives 1; header,
    // one entry and clear line give 2. At the limit, one entry has just gone, so it stays at 100.
    setItemText(0, Header(entries));
    if (count() == 1) addItem(kClearLine);
    // 4. Just before the clear line.
    insertItem(count() - 1, FormatEntry(clock_(), name, email));
    // 5.
    setCurrentIndex(0);
}

void CMissedCallList::OnSelChange(int index) {
    if (index <= 0 || index >= count()) return;  // the header
    if (index == count() - 1) {                  // the clear line
        Reset();
        return;
    }
    QString name, email;
    if (!ParseEntry(itemText(index), &name, &email)) return;
    if (!prompter_) return;
    const int answer =
        prompter_->MessageBox(QStringLiteral("Do you wish to call %1 (%2)").arg(name, email),
                              QStringLiteral("Halvern"), MB_YESNO | MB_ICONQUESTION);
    if (answer != IDYES || !owner_) return;
    // The two texts travel with the message ("name\0email"); the receiver owns them.
    QByteArray data = name.toUtf8();
    // The zero byte marks where the name ends and the e-mail begins.
    data.append('\0');
    data.append(email.toUtf8());
    owner_->Post(message_, 0, 0, data);
}

}  // namespace hvn
