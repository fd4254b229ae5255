#pragma once

class QDialog;
class QWidget;

// Looking at OBS's own windows, which the plug-in finds by class name as they are.
namespace tavlo::streaming {

// Among all dialogs below `parent`, the first visible one whose class is `className`; null when
// there is none or no parent.
QDialog *findVisibleDialog(const QWidget *parent, const char *className);
// A message box is showing; with a scope, one inside that window.
bool messageBoxOpen(const QWidget *scope = nullptr);

} // namespace tavlo::streaming
