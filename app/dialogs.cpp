#include "dialogs.h"

#include "application.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>

namespace velofold {

namespace {

    // Qt's own dialog refuses a typed name that does not exist in ExistingFiles mode, and of several typed names it
    // hands back only those it finds in its list. This one hands back every name the user typed, in order, so that
    // Open can report a missing one by name.
    class AnyNameOpenDialog final : public QFileDialog {
    public:
        using QFileDialog::QFileDialog;

        // The names of the last accept: typed ones as typed (made absolute in the folder shown), else Qt's choice.
        QStringList chosenNames() const { return m_chosen; }

        void accept() override
        {
            m_chosen = typedNames();
            if (m_chosen.isEmpty())
                m_chosen = selectedFiles();
            const bool typedMissing = std::any_of(
                m_chosen.begin(), m_chosen.end(), [](const QString& name) { return !QFileInfo::exists(name); });
            if (typedMissing)
                QDialog::accept();
            else
                QFileDialog::accept();
        }

    private:
        // The name field as Qt reads it: one name, or names in double quotes with anything between them ignored;
        // a leading "~" is the home folder.
        QStringList typedNames() const
        {
            const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (edit == nullptr || edit->text().isEmpty())
                return {};
            const QString text = edit->text();
            QStringList typed;
            if (!text.contains(u'"')) {
                typed << text;
            } else {
                const QStringList tokens = text.split(u'"');
                for (qsizetype i = 1; i < tokens.size(); i += 2)
                    if (!tokens[i].isEmpty())
                        typed << tokens[i];
            }
            QStringList names;
            const QDir folder = directory();
            for (QString name : typed) {
                if (name == u'~' || name.startsWith(QLatin1String("~/")))
                    name.replace(0, 1, QDir::homePath());
                names << QDir::cleanPath(folder.absoluteFilePath(name));
            }
            return names;
        }

        QStringList m_chosen;
    };

    class QtFileDialog final : public FileDialog {
    public:
        QtFileDialog(FileDialogKind kind, QWidget* parent)
            : m_kind(kind)
            , m_parent(parent)
        {
        }

        ~QtFileDialog() override { delete m_dialog.data(); }

        void setFilter(const QString& filter) override { m_filter = filter; }

        bool execute() override
        {
            // Made at the first use, not at start-up, and then kept: it remembers its folder and size.
            if (m_dialog == nullptr)
                m_dialog = create();
            m_dialog->setNameFilters(qtNameFilters(m_filter));
            if (!m_fileName.isEmpty())
                m_dialog->selectFile(m_fileName);
            const int answer = m_dialog->exec();
            closeCompleter();
            if (answer != QDialog::Accepted)
                return false;
            const QStringList chosen = m_kind == FileDialogKind::Open
                ? static_cast<AnyNameOpenDialog*>(m_dialog.data())->chosenNames()
                : m_dialog->selectedFiles();
            if (chosen.isEmpty())
                return false;
            m_files = chosen;
            m_fileName = chosen.first();
            return true;
        }

        QString fileName() const override { return m_fileName; }
        QStringList files() const override { return m_files; }

    private:
        // Qt's dialog can leave the name completer's list on the screen after it has closed (Enter typed while the
        // list was showing); it is of no use once the dialog is gone.
        void closeCompleter()
        {
            for (QCompleter* completer : m_dialog->findChildren<QCompleter*>())
                if (completer->popup() != nullptr)
                    completer->popup()->hide();
        }

        QFileDialog* create() const
        {
            QFileDialog* dialog = nullptr;
            // Qt's own dialog everywhere: the platform's may not hand back a typed name that does not exist.
            QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
            if (m_kind == FileDialogKind::Open) {
                dialog = new AnyNameOpenDialog(m_parent);
                dialog->setAcceptMode(QFileDialog::AcceptOpen);
                dialog->setFileMode(QFileDialog::ExistingFiles);
            } else {
                dialog = new QFileDialog(m_parent);
                dialog->setAcceptMode(QFileDialog::AcceptSave);
                dialog->setFileMode(QFileDialog::AnyFile);
                options |= QFileDialog::DontConfirmOverwrite;
            }
            dialog->setOptions(options);
            return dialog;
        }

        FileDialogKind m_kind;
        QPointer<QWidget> m_parent;
        QPointer<QFileDialog> m_dialog;
        QString m_filter;
        QString m_fileName;
        QStringList m_files;
    };

    class QtMessageBoxes final : public MessageBoxes {
    public:
        void showMessage(const QString& text) override { show(QMessageBox::NoIcon, text); }
        void showError(const QString& text) override { show(QMessageBox::Critical, text); }

    private:
        static void show(QMessageBox::Icon icon, const QString& text)
        {
            QMessageBox box(
                icon, QString::fromUtf8(kApplicationTitle), text, QMessageBox::Ok, QApplication::activeWindow());
            // Texts carry file names: "<h1>run.big" is a name, not markup.
            box.setTextFormat(Qt::PlainText);
            box.exec();
        }
    };

} // namespace

std::unique_ptr<FileDialog> makeFileDialog(FileDialogKind kind, QWidget* parent)
{
    return std::make_unique<QtFileDialog>(kind, parent);
}

std::unique_ptr<MessageBoxes> makeMessageBoxes() { return std::make_unique<QtMessageBoxes>(); }

QStringList qtNameFilters(const QString& filter)
{
    QStringList result;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString description = parts[i].trimmed();
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        patterns = patterns.simplified();
        const QString shown = u'(' + patterns + u')';
        if (description.endsWith(shown, Qt::CaseInsensitive))
            result << description;
        else
            result << description + u' ' + shown;
    }
    return result;
}

} // namespace velofold
