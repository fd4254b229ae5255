#pragma once

#include <QJsonArray>
#include <QString>
#include <QWidget>

class QComboBox;
class QDialog;
class QLineEdit;

// Looking at OBS's own windows, which the plug-in finds by class name as they are.
namespace tavlo::streaming {

// Among all dialogs below `parent`, the first visible one whose class is `className`; null when
// there is none or no parent.
QDialog *findVisibleDialog(const QWidget *parent, const char *className);
// A message box is showing; with a scope, one inside that window.
bool messageBoxOpen(const QWidget *scope = nullptr);

[[noreturn]] void controlsChanged();
// The descendant of `parent` with that object name and class; fails with a message for the
// tablet when OBS has no such control.
template <class Widget> Widget *requireChild(const QWidget *parent, const char *name)
{
    Widget *child = parent ? parent->findChild<Widget *>(QString::fromLatin1(name)) : nullptr;
    if (!child)
        controlsChanged();
    return child;
}
// Types `text` into OBS's line edit: OBS notices changes through textEdited, which setText alone
// does not emit.
void fillLineEdit(QLineEdit *edit, const QString &text);
// Makes the item whose user-role data is exactly `value` current; fails with a message for the
// tablet when OBS no longer offers it.
void selectComboData(QComboBox *combo, const QString &value);
// The items of OBS's combo box for a tablet: {"id": user-role data, "label": text}, in order.
QJsonArray comboOptions(const QComboBox *combo);
// What rich text reads as, line breaks kept.
QString htmlToPlainText(const QString &text);

} // namespace tavlo::streaming
