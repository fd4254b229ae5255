/*
 * Searches the live Qt widgets for OBS's dialogs and message boxes, and reads or works the
 * controls inside them. The searches answer null or false when nothing matches, while a missing
 * control or option ends in fail() with text for the tablet.
 */
#include "streaming/obs_windows.h"

#include "common/failure.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QTextDocument>
#include <QWidget>

namespace tavlo::streaming {

QDialog *findVisibleDialog(const QWidget *parent, const char *className)
{
    if (!parent)
        return nullptr;
    // OBS's dialog classes are its own; their meta-objects carry the names.
    const QList<QDialog *> dialogs = parent->findChildren<QDialog *>();
    for (QDialog *dialog : dialogs) {
        // The class name must match exactly; a subclass with a name of its own is passed over.
        if (qstrcmp(dialog->metaObject()->className(), className) == 0 && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

namespace {

// QWidget::isAncestorOf stops at window borders, and a message box is a window of its own.
bool liesInside(const QWidget *widget, const QWidget *scope)
{
    // The walk starts at the parent, so a widget does not count as inside itself, and one without
    // a parent lies inside nothing.
    for (const QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (parent == scope)
            return true;
    }
    return false;
}

} // namespace

bool messageBoxOpen(const QWidget *scope)
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        if (box && box->isVisible() && (!scope || liesInside(box, scope)))
            return true;
    }
    return false;
}

void controlsChanged()
{
    // fail() must not return here: requireChild relies on it to never hand out a null pointer.
    fail(QStringLiteral("This OBS version changed its streaming controls. Update Tavlo, or use OBS "
                        "to finish setup."));
}

void fillLineEdit(QLineEdit *edit, const QString &text)
{
    // The text goes in first, so that slots run by textEdited already find it in the edit.
    edit->setText(text);
    QMetaObject::invokeMethod(edit, "textEdited", Qt::DirectConnection, Q_ARG(QString, text));
}

void selectComboData(QComboBox *combo, const QString &value)
{
    for (int index = 0; index < combo->count(); ++index) {
        const QVariant data = combo->itemData(index);
        // An item without data would read as an empty string, so the validity check keeps an empty
        // value from selecting it.
        if (data.isValid() && data.toString() == value) {
            combo->setCurrentIndex(index);
            return;
        }
    }
    fail(QStringLiteral("That option is no longer available in OBS. Reload the broadcast setup."));
}

QJsonArray comboOptions(const QComboBox *combo)
{
    QJsonArray options;
    for (int index = 0; index < combo->count(); ++index)
        options.append(QJsonObject{{QStringLiteral("id"), combo->itemData(index).toString()},
                                   {QStringLiteral("label"), combo->itemText(index)}});
    return options;
}

QString htmlToPlainText(const QString &text)
{
    // "<b>Show</b><br>Friday" becomes "Show" and "Friday" on two lines; pickExistingBroadcast
    // takes the first line as the title.
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

} // namespace tavlo::streaming
