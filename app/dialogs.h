#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace velofold {

// A file dialog as the commands use it: set the filter, show it, read the chosen names. Behind an interface so
// that tests can answer in the user's place.
class FileDialog {
public:
    virtual ~FileDialog() = default;

    // "Description|pattern" pairs, all separated by "|"; the first pair is the one shown first.
    virtual void setFilter(const QString& filter) = 0;
    // Shows the dialog modally; false when the user cancels.
    virtual bool execute() = 0;
    // The name chosen last (the first of several); the dialog offers it again the next time it is shown.
    virtual QString fileName() const = 0;
    // Every name chosen at the last confirmed show, in the dialog's order.
    virtual QStringList files() const = 0;
};

enum class FileDialogKind {
    Open, // several files may be chosen; a typed name need not exist (the command then reports it)
    Save, // no prompt before replacing a file, no extension added to a typed name
};

// The modal boxes the window shows, each captioned with the application title and closed with OK.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;

    // A command's message, without an icon.
    virtual void showMessage(const QString& text) = 0;
    // The application error box, with the error icon; text is already in its final form.
    virtual void showError(const QString& text) = 0;
};

std::unique_ptr<FileDialog> makeFileDialog(FileDialogKind kind, QWidget* parent);
std::unique_ptr<MessageBoxes> makeMessageBoxes();

// The name filters Qt shows for a "Description|pattern|..." filter. A description that already ends with its
// pattern in parentheses is shown as it is; otherwise the patterns are added in parentheses, as Qt expects.
// Qt's dialog matches the patterns in any letter case.
QStringList qtNameFilters(const QString& filter);

} // namespace velofold
