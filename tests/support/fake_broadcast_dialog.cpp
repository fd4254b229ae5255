/*
 * Stands in for OBS's YouTube broadcast setup, with behaviour that a test chooses beforehand. A
 * click on the broadcast button runs SetupBroadcast(), which builds a dialog from the window's
 * `broadcast` settings and shows it modally, modelessly or not at all. Inside the dialog, edits,
 * tab changes and row clicks lead to updateSave(), which alone decides whether saving is possible.
 * A save that closes the dialog emits accepted(), and the window then stores describe()'s form and
 * marks its button ready. The selected row is recorded only in the rows' "class" property, which
 * both updateSave() and describe() read back.
 */
#include "tests/support/fake_broadcast_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A modal dialog nobody closes must not hold a test forever.
constexpr int modalLimitMs = 10000;

// Each pair is the visible text, then the item data. describe() reports the data, so a choice of
// "Ultra low" is saved as "ultraLow".
void addOptions(QComboBox *combo, const QList<QPair<QString, QString>> &options)
{
    for (const auto &option : options)
        combo->addItem(option.first, option.second);
}

} // namespace

namespace tavlo::test {

// Reports the press itself, without waiting for a release and without looking at which mouse
// button was used.
void BroadcastRow::mousePressEvent(QMouseEvent *event)
{
    QLabel::mousePressEvent(event);
    Q_EMIT clicked();
}

// Needs a layout on the window already. `button` follows the newest button, so after a second call
// only that one is marked ready by a save.
QPushButton *FakeBroadcastMainWindow::addBroadcastButton()
{
    button = new QPushButton(QStringLiteral("Manage Broadcast"), this);
    button->setObjectName(QStringLiteral("broadcastButton"));
    button->setProperty("broadcastState", QStringLiteral("idle"));
    button->setProperty("class", QStringLiteral("broadcast-button"));
    layout()->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this] { SetupBroadcast(); });
    return button;
}

void FakeBroadcastMainWindow::SetupBroadcast()
{
    // Counted before the check below, so a test can see that setup was requested even when no
    // dialog opens.
    ++setupRequests;
    if (broadcast.opening == FakeBroadcastBehaviour::Opening::Never)
        return;
    auto *dialog = new OBSYoutubeActions(this, broadcast);
    // With exec(), Qt deletes the dialog before the call returns, so nothing after the exec()
    // below may touch `dialog`. `lastDialog` is a QPointer and becomes null by itself.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Set before the dialog is shown, because exec() blocks: code run from its nested event loop
    // finds the dialog through broadcastDialog().
    lastDialog = dialog;
    // accepted() arrives while the controls still exist, so the form can be read here. A rejected
    // dialog leaves no entry in `broadcastSaves` and the button as it was.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        broadcastSaves.append(dialog->describe());
        if (button) {
            button->setProperty("class", QStringLiteral("broadcast-button state-active"));
            button->setProperty("broadcastState", QStringLiteral("ready"));
        }
    });
    if (broadcast.opening == FakeBroadcastBehaviour::Opening::Modal) {
        // Has to be started before exec() blocks. The dialog is the timer's context object, so a
        // dialog closed and deleted earlier takes the pending reject() with it.
        QTimer::singleShot(modalLimitMs, dialog, &QDialog::reject);
        dialog->exec();
    } else {
        dialog->show();
    }
}

} // namespace tavlo::test

using tavlo::test::BroadcastRow;
using tavlo::test::FakeBroadcastBehaviour;

OBSYoutubeActions::OBSYoutubeActions(QWidget *parent, const FakeBroadcastBehaviour &how)
    : QDialog(parent), behaviour(how)
{
    // A control chosen as missing is still created and only lacks its object name. A lookup by
    // name fails as intended, while the member pointers stay valid for updateSave() and
    // describe().
    const auto named = [this](QWidget *widget, const char *name) {
        if (behaviour.missingControl != QLatin1String(name))
            widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };
    auto *layout = new QVBoxLayout(this);
    tabs = static_cast<QTabWidget *>(named(new QTabWidget(this), "tabWidget"));
    layout->addWidget(tabs);

    // Tab 0: a new broadcast.
    auto *form = new QWidget(tabs);
    auto *fields = new QFormLayout(form);
    title = static_cast<QLineEdit *>(named(new QLineEdit(form), "title"));
    description = static_cast<QPlainTextEdit *>(named(new QPlainTextEdit(form), "description"));
    privacy = static_cast<QComboBox *>(named(new QComboBox(form), "privacyBox"));
    addOptions(privacy, {{QStringLiteral("Public"), QStringLiteral("public")},
                         {QStringLiteral("Unlisted"), QStringLiteral("unlisted")},
                         {QStringLiteral("Private"), QStringLiteral("private")}});
    category = static_cast<QComboBox *>(named(new QComboBox(form), "categoryBox"));
    addOptions(category, {{QStringLiteral("Gaming"), QStringLiteral("20")},
                          {QStringLiteral("People & Blogs"), QStringLiteral("22")},
                          {QStringLiteral("Education"), QStringLiteral("27")}});
    latency = static_cast<QComboBox *>(named(new QComboBox(form), "latencyBox"));
    addOptions(latency, {{QStringLiteral("Normal"), QStringLiteral("normal")},
                         {QStringLiteral("Low"), QStringLiteral("low")},
                         {QStringLiteral("Ultra low"), QStringLiteral("ultraLow")}});
    for (const char *name : {"checkScheduledLater", "checkAutoStart", "checkAutoStop", "checkDVR",
                             "check360Video", "checkRememberSettings"})
        checks.append(static_cast<QCheckBox *>(named(new QCheckBox(form), name)));
    forKids = static_cast<QRadioButton *>(named(new QRadioButton(form), "yesMakeForKids"));
    notForKids = static_cast<QRadioButton *>(named(new QRadioButton(form), "notMakeForKids"));
    scheduled = static_cast<QDateTimeEdit *>(named(new QDateTimeEdit(form), "scheduledTime"));
    // One hour ahead, so the default start time lies in the future.
    scheduled->setDateTime(QDateTime::currentDateTime().addSecs(3600));
    // Direct children only: the inner widgets of the text and date editors must stay where they
    // are instead of becoming rows of their own.
    for (QWidget *widget : form->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        fields->addRow(widget);
    tabs->addTab(form, QStringLiteral("Create New Event"));

    // Tab 1: the existing broadcasts, one label each, in a scroll area.
    auto *scroll = new QScrollArea(tabs);
    list = named(new QWidget(scroll), "scrollAreaWidgetContents");
    auto *rowsLayout = new QVBoxLayout(list);
    for (const QString &text : behaviour.broadcasts) {
        auto *row = new BroadcastRow(text, list);
        rowsLayout->addWidget(row);
        rows.append(row);
        connect(row, &BroadcastRow::clicked, this, [this, row] { select(row); });
    }
    // These are plain labels and are not added to `rows`, so they can be neither clicked nor
    // selected.
    for (int i = 0; i < behaviour.stillLoading; ++i)
        rowsLayout->addWidget(new QLabel(QStringLiteral("Loading..."), list));
    // The contents get their layout before this call, as QScrollArea requires for the widget to
    // show.
    scroll->setWidget(list);
    tabs->addTab(scroll, QStringLiteral("Choose Existing Event"));

    saveButton = static_cast<QPushButton *>(named(new QPushButton(this), "saveButton"));
    layout->addWidget(saveButton);
    // Needs the title, the tabs and the button to exist. The signals are connected only
    // afterwards, because adding the first tab already changes the current index, at a time when
    // `saveButton` is still null.
    updateSave();
    connect(title, &QLineEdit::textChanged, this, [this] { updateSave(); });
    connect(tabs, &QTabWidget::currentChanged, this, [this] { updateSave(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
}

// Rewrites the property on all rows, which keeps at most one of them selected.
void OBSYoutubeActions::select(BroadcastRow *row)
{
    for (BroadcastRow *other : rows)
        other->setProperty("class", other == row ? QStringLiteral("row-selected") : QString());
    updateSave();
}

// Judges only the tab in front: a title typed on tab 0 does not enable saving on tab 1 until a row
// is selected there. With `saveAllowed` false the button stays disabled whatever is filled in.
void OBSYoutubeActions::updateSave()
{
    bool complete = !title->text().isEmpty();
    if (tabs->currentIndex() == 1) {
        complete = false;
        for (const BroadcastRow *row : rows)
            complete = complete || row->property("class") == QStringLiteral("row-selected");
    }
    saveButton->setEnabled(behaviour.saveAllowed && complete);
}

// Reports the controls of both tabs, whichever is in front; "tab" tells which one applies.
// "madeForKids" is empty until one of the two radio buttons is chosen. The time is converted to
// UTC, so 14:00 in a zone two hours ahead is written as 12:00:00Z.
QJsonObject OBSYoutubeActions::describe() const
{
    QJsonObject form{
        {QStringLiteral("tab"), tabs->currentIndex()},
        {QStringLiteral("title"), title->text()},
        {QStringLiteral("description"), description->toPlainText()},
        {QStringLiteral("privacyBox"), privacy->currentData().toString()},
        {QStringLiteral("categoryBox"), category->currentData().toString()},
        {QStringLiteral("latencyBox"), latency->currentData().toString()},
        {QStringLiteral("madeForKids"), forKids->isChecked()      ? QStringLiteral("yes")
                                        : notForKids->isChecked() ? QStringLiteral("no")
                                                                  : QString()},
        {QStringLiteral("scheduledTime"), scheduled->dateTime().toUTC().toString(Qt::ISODate)},
    };
    for (const QCheckBox *check : checks)
        form.insert(check->objectName(), check->isChecked());
    QString selected;
    for (const BroadcastRow *row : rows) {
        if (row->property("class") == QStringLiteral("row-selected")) {
            // Rows hold rich text, and the document strips the markup: "<b>Show</b>" is reported
            // as "Show".
            QTextDocument document;
            document.setHtml(row->text());
            selected = document.toPlainText();
        }
    }
    form.insert(QStringLiteral("selected"), selected);
    return form;
}

// Reached through the button's clicked(), which a disabled button does not emit, so `saveClicks`
// counts only clicks made while saving was enabled.
void OBSYoutubeActions::save()
{
    ++saveClicks;
    switch (behaviour.save) {
    case FakeBroadcastBehaviour::Save::Closes:
        accept();
        break;
    case FakeBroadcastBehaviour::Save::StaysOpen:
        break;
    case FakeBroadcastBehaviour::Save::Warns: {
        // Shown without blocking, so the click returns at once with the box open. The dialog stays
        // open beneath it and nothing is recorded as saved.
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("YouTube Actions"),
                                    QStringLiteral("The broadcast could not be created."),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        break;
    }
    }
}
