/*
 * Edits the speed dial list in memory and writes it to the names file only when the user is done.
 * Each list row is one string, name and e-mail parted by a tab, and rows are kept sorted by
 * Insert. Three members carry the state: selection_ is the row being edited (-1 for none),
 * changed_ tells that the fields hold unsaved edits, and selecting_ silences OnSelChange while the
 * code itself moves rows. Update replaces the selected row, or adds one when none is selected.
 * Leaving by any way but accept writes nothing.
 */
#include "contacts/CSpeedDialDlg.h"

#include "contacts/EmailRule.h"

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>

namespace hvn {

namespace {

// Without a tab the whole string is the name, and EmailOf gives an empty text.
QString NameOf(const QString& s) {
    const qsizetype tab = s.indexOf(QLatin1Char('\t'));
    return tab < 0 ? s : s.left(tab);
}
QString EmailOf(const QString& s) {
    const qsizetype tab = s.indexOf(QLatin1Char('\t'));
    return tab < 0 ? QString() : s.mid(tab + 1);
}

// A dialog's static text marks the letter of a button's key with '&': shown underlined, as
// on the button itself, not as an ampersand.
QString MnemonicsUnderlined(const QString& text) {
    // Escaping comes first, as it would otherwise spoil the tags added below; that is why the
    // pattern looks for the escaped ampersand. "&Delete" ends up with only its D underlined.
    QString html = text.toHtmlEscaped();
    html.replace(QRegularExpression(QStringLiteral("&amp;(\\w)")), QStringLiteral("<u>\\1</u>"));
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

const QString kNameMessage =
    QStringLiteral("Names cannot contain ',' or ';'\nPlease re-enter the name");

}  // namespace

CSpeedDialDlg::CSpeedDialDlg(QWidget* owner, QString folder, IPrompter& prompter)
    : QDialog(owner), folder_(std::move(folder)), prompter_(prompter) {
    setObjectName(QStringLiteral("dlg137"));
    setWindowTitle(QStringLiteral("Speed Dial List"));
    auto* grid = new QGridLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("ctl1000"));
    list_->setMinimumWidth(260);
    grid->addWidget(list_, 0, 0, 6, 1);
    grid->addWidget(new QLabel(QStringLiteral("Name"), this), 0, 1);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("ctl1010"));
    grid->addWidget(name_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("E-Mail"), this), 2, 1);
    email_ = new QLineEdit(this);
    email_->setObjectName(QStringLiteral("ctl1014"));
    grid->addWidget(email_, 3, 1);
    auto* help =
        new QLabel(MnemonicsUnderlined(QStringLiteral(
                       "To Delete an entry, select it from the list and press &Delete.\n\nTo Add "
                       "and entry, fill in the blanks and press &Add.\n\nTo change an entry "
                       "select it from the list, make the changes, and press &Update.\n\nWhen "
                       "you are done, press DONE.")),
                   this);
    help->setObjectName(QStringLiteral("instructions"));
    help->setTextFormat(Qt::RichText);
    help->setWordWrap(true);
    grid->addWidget(help, 4, 1);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("ctl1035"));
    grid->addWidget(status_, 6, 0);
    auto* row = new QHBoxLayout;
    auto make = [this, row](int id, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QStringLiteral("ctl%1").arg(id));
        // Keeps the Enter key with DONE, even while another button has the focus.
        b->setAutoDefault(false);
        row->addWidget(b);
        return b;
    };
    delete_ = make(1064, QStringLiteral("&Delete"));
    add_ = make(1066, QStringLiteral("&Add"));
    update_ = make(1065, QStringLiteral("&Update"));
    done_ = make(1, QStringLiteral("DONE"));
    done_->setDefault(true);
    grid->addLayout(row, 5, 1);
    connect(delete_, &QPushButton::clicked, this, &CSpeedDialDlg::OnDelete);
    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(update_, &QPushButton::clicked, this, [this] { OnUpdate(); });
    connect(done_, &QPushButton::clicked, this, [this] { OnDone(); });
    // This also fires when the code fills or clears the fields, so every such place must reset
    // changed_ afterwards.
    auto edited = [this] {
        changed_ = true;
        status_->setText(QStringLiteral("Need to Update"));
    };
    connect(name_, &QLineEdit::textChanged, this, edited);
    connect(email_, &QLineEdit::textChanged, this, edited);
    connect(list_, &QListWidget::currentRowChanged, this, &CSpeedDialDlg::OnSelChange);
    Load();
    // The list box gives its first row the focus mark when it gets the focus: start in the
    // name field so that nothing is selected until the user picks an entry.
    name_->setFocus();
}

// Anything but acceptance counts as cancel, including Escape and the close box.
int CSpeedDialDlg::Exec() {
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

QPushButton* CSpeedDialDlg::button(int id) const {
    switch (id) {
        case 1:
            return done_;
        case 1064:
            return delete_;
        case 1065:
            return update_;
        case 1066:
            return add_;
        default:
            return nullptr;
    }
}

int CSpeedDialDlg::Box(const QString& text, const QString& caption, unsigned style) {
    return prompter_.MessageBox(text, caption, style);
}

void CSpeedDialDlg::Load() {
    NamesFileContent content;
    NamesFile::Load(QDir(folder_).filePath(QString::fromLatin1(NamesFile::kFileName)), &content);
    // Filling the list can move its current row; the flag keeps that from being taken for a user's
    // choice.
    selecting_ = true;
    for (const NameLine& e : content.entries) Insert(e.name + QLatin1Char('\t') + e.email);
    list_->setCurrentRow(-1);
    selecting_ = false;
    // Lines that could not be read as entries are kept aside so that OnDone can write them back.
    unusable_ = std::move(content.unusable);
    changed_ = false;
    selection_ = -1;
}

int CSpeedDialDlg::Insert(const QString& text) {
    // Alphabetical, letter case ignored, as the list box sorts.
    int row = 0;
    // Walks past equal texts, so a new row lands after its equals. The comparison covers the whole
    // string: the tab sorts before a blank, so "Ann" comes before "Ann Lee". It relies on the rows
    // being sorted already, which holds because they all enter through here.
    while (row < list_->count() &&
           QString::compare(list_->item(row)->text(), text, Qt::CaseInsensitive) <= 0)
        ++row;
    // The old value is restored rather than cleared, since Load calls this with the flag already
    // set.
    const bool was = selecting_;
    selecting_ = true;
    list_->insertItem(row, text);
    selecting_ = was;
    return row;
}

void CSpeedDialDlg::Select(int row) {
    const bool was = selecting_;
    selecting_ = true;
    list_->setCurrentRow(row);
    selecting_ = was;
    // OnSelChange is silenced here, so the row has to be recorded by hand.
    selection_ = row;
}

// Emptying a filled field sets changed_ through the edit signal; callers reset it after this call.
void CSpeedDialDlg::ClearEdits() {
    name_->clear();
    email_->clear();
}

bool CSpeedDialDlg::AskSave() {
    return Box(QStringLiteral("You have made changes that haven't been saved, do you wish to save "
                              "them?"),
               QStringLiteral("CONFIRM"), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void CSpeedDialDlg::OnSelChange(int row) {
    if (selecting_) return;
    // At this point selection_ still names the previous entry, so the edits are saved to that one
    // and not to the row just chosen.
    if (changed_ && AskSave()) OnUpdate();
    // Read again instead of using the argument, because OnUpdate may have moved rows and changed
    // the current one.
    selection_ = list_->currentRow();
    if (selection_ >= 0) {
        const QString s = list_->item(selection_)->text();
        name_->setText(NameOf(s));
        email_->setText(EmailOf(s));
    }
    // Must follow the two setText calls, which have just set the status text and the flag through
    // the edit signal.
    status_->clear();
    changed_ = false;
}

void CSpeedDialDlg::OnDelete() {
    if (selection_ < 0 || selection_ >= list_->count()) return;
    const QString s = list_->item(selection_)->text();
    if (Box(QStringLiteral("Are you sure you want to delete %1?").arg(s), QStringLiteral("CONFIRM"),
            MB_YESNO | MB_ICONQUESTION) == IDYES) {
        // Taking a row out makes the list pick another current row; unsilenced, that would load
        // the neighbour into the fields and might ask about saving.
        selecting_ = true;
        // takeItem hands the item over to the caller, so it has to be deleted here.
        delete list_->takeItem(selection_);
        list_->setCurrentRow(-1);
        selecting_ = false;
        // With no row selected, a following Update works as an Add.
        selection_ = -1;
        ClearEdits();
    }
    changed_ = false;
}

// Returns true when the entry was stored. On a refused field it shows the reason, puts the focus
// there and leaves the list as it was.
bool CSpeedDialDlg::OnUpdate() {
    if (selection_ < 0 || selection_ >= list_->count()) return OnAdd();
    const QString name = name_->text();
    // This test is looser than the one in OnAdd: "Bob 2" passes here, while OnAdd takes only
    // letters, blanks and colons.
    if (name.contains(QLatin1Char(',')) || name.contains(QLatin1Char(';'))) {
        Box(kNameMessage, QStringLiteral("Halvern"));
        name_->setFocus();
        name_->selectAll();
        return false;
    }
    const QString email = email_->text().toLower().trimmed();
    if (!IsValidEmail(email)) {
        Box(EmailRuleMessage(), QStringLiteral("Halvern"));
        email_->setFocus();
        email_->selectAll();
        return false;
    }
    // The row is removed and inserted anew because a changed name can belong elsewhere in the
    // order. changed_ is still true here, so an unsilenced row change would ask about saving and
    // call this method again.
    selecting_ = true;
    delete list_->takeItem(selection_);
    selecting_ = false;
    // Follows the entry to its new row, so further edits apply to the same person.
    Select(Insert(name + QLatin1Char('\t') + email));
    status_->setText(QStringLiteral("Entry Updated"));
    changed_ = false;
    return true;
}

// The checks run from name to address to duplicates and stop at the first failure with the focus
// on the field concerned. The list is touched only after all have passed.
bool CSpeedDialDlg::OnAdd() {
    const QString name = name_->text();
    if (name.isEmpty()) {
        Box(QStringLiteral("Please enter a name"), QStringLiteral("hvn"));
        name_->setFocus();
        return false;
    }
    for (QChar c : name) {
        // Plain A-Z only, so accented letters and digits are refused. A tab is refused too, which
        // keeps the split at the first tab right.
        const bool ok = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char(' ') ||
                        c == QLatin1Char(':');
        if (!ok) {
            Box(QStringLiteral(
                    "Names can contain only A-Z, a-z, space and :\nPlease re-enter the name"),
                QStringLiteral("Halvern"));
            name_->setFocus();
            name_->selectAll();
            return false;
        }
    }
    if (email_->text().isEmpty()) {
        Box(QStringLiteral("Please enter an email address"), QStringLiteral("hvn"));
        email_->setFocus();
        return false;
    }
    const QString email = email_->text().toLower().trimmed();
    if (!IsValidEmail(email)) {
        Box(EmailRuleMessage(), QStringLiteral("Halvern"));
        email_->setFocus();
        email_->selectAll();
        return false;
    }
    for (int i = 0; i < list_->count(); ++i) {
        const QString s = list_->item(i)->text();
        // Both tests ignore letter case and run row by row, address first. If one row matches in
        // both, the message is the one about the address.
        if (QString::compare(EmailOf(s), email, Qt::CaseInsensitive) == 0) {
            Box(QStringLiteral("%1 is already on your speed dial list as %2.\nPlease edit that "
                               "entry, or enter a new name.")
                    .arg(email, NameOf(s)),
                QStringLiteral("Halvern"));
            email_->selectAll();
            email_->setFocus();
            return false;
        }
        if (QString::compare(NameOf(s), name, Qt::CaseInsensitive) == 0) {
            Box(QStringLiteral("%1 is already on your speed dial list.\nPlease edit that entry, "
                               "or enter a new name.")
                    .arg(name),
                QStringLiteral("Halvern"));
            name_->selectAll();
            name_->setFocus();
            return false;
        }
    }
    // The new string moves rows; the selection follows its entry.
    const QString selected = selection_ >= 0 && selection_ < list_->count()
                                 ? list_->item(selection_)->text()
                                 : QString();
    const int row = Insert(name + QLatin1Char('\t') + email);
    // With row 2 selected, an insertion at row 1 moves the selection to 3, while one at row 4
    // leaves it at 2. Insert silences OnSelChange, so nothing else corrects the number.
    if (selection_ >= row && !selected.isNull()) ++selection_;
    ClearEdits();
    // Clearing the fields has just marked them as changed; without this, DONE would ask about
    // saving empty fields.
    changed_ = false;
    return true;
}

// Sends every acceptance of the dialog through the saving in OnDone.
void CSpeedDialDlg::accept() {
    OnDone();
}

// Returns false, with the dialog still open, only when the user wanted pending edits saved and
// they were refused. Answering No drops the edits and goes on. A failed write is reported and the
// dialog closes all the same.
bool CSpeedDialDlg::OnDone() {
    if (changed_ && AskSave() && !OnUpdate()) return false;
    NamesFileContent content;
    for (int i = 0; i < list_->count(); ++i) {
        const QString s = list_->item(i)->text();
        content.entries.push_back({NameOf(s), EmailOf(s)});
    }
    // Puts back the lines set aside by Load, so that saving doesn't lose them.
    content.unusable = unusable_;
    if (!NamesFile::Save(QDir(folder_).filePath(QString::fromLatin1(NamesFile::kFileName)),
                         content))
        Box(QStringLiteral("Unable to save database of names"), QStringLiteral("CRITICAL ERROR"),
            MB_OK | MB_ICONERROR);
    // The base class must be named here: a plain accept() would call OnDone again without end.
    QDialog::accept();
    return true;
}

}  // namespace hvn
