// Qt's file dialog behind the FileDialog interface, driven as a user would: typing names and pressing Enter.
#include "apptest.h"

#include "testutil.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

#include <functional>

using namespace velofold;
using namespace velofold::test;

namespace {

// What the dialog showed while it was open, read before the user's answer closes it.
struct Seen {
    // The name field as the dialog opened, before the answer is put in.
    QString typedName;
    QString directory;
    QStringList nameFilters;
    // Read only when runDialog is given a folder to list.
    QStringList listed;
    // Only ever set to true, so a Seen used for two shows in a row tells whether either of them
    // asked.
    bool prompted = false;
};

// Shows the dialog; once it is up, reads what it shows, types the answer (several names in quotes) and presses
// Enter, or cancels when answer is empty.
bool runDialog(FileDialog& dialog, const QString& answer, Seen& seen, const QString& listDirectory = {})
{
    // execute() blocks in the dialog's own event loop, so the answer has to be queued before it;
    // the timer fires once that loop runs. The captured references stay valid because execute()
    // returns only after the dialog has closed.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (shown == nullptr)
            return;
        // This is the object name inside Qt's own widget dialog. A native system dialog has no
        // such child, so the tests depend on Qt's being used.
        auto* name = shown->findChild<QLineEdit*>("fileNameEdit");
        seen.typedName = name->text();
        seen.directory = shown->directory().absolutePath();
        seen.nameFilters = shown->nameFilters();
        if (!listDirectory.isEmpty()) {
            auto* model = shown->findChild<QFileSystemModel*>();
            // The folder's index is looked up anew on every call, as the model is still filling.
            // The sort is by character code, so capitals come before small letters.
            const auto listing = [&] {
                QStringList names;
                const QModelIndex folder = model->index(listDirectory);
                for (int row = 0; row < model->rowCount(folder); ++row)
                    names << model->index(row, 0, folder).data().toString();
                names.sort();
                return names;
            };
            // The model reads a folder in the background. The wait is for two names at least, up
            // to five seconds, and then a little longer for the remaining ones and the name filter
            // to settle.
            shown->setDirectory(listDirectory);
            (void)QTest::qWaitFor([&] { return listing().size() >= 2; }, 5000);
            QTest::qWait(100);
            seen.listed = listing();
        }
        if (answer.isEmpty()) {
            shown->reject();
            return;
        }
        name->setText(answer);
        // Queued before Enter is sent: a question would open its own modal loop inside that key
        // press, and nothing after it would run until the question is answered. Without a question
        // the timer finds no message box and does nothing.
        QTimer::singleShot(200, [&] { // a replace-file question, if one came up, is answered and noted
            if (auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen.prompted = true;
                question->accept();
            }
        });
        QTest::keyClick(name, Qt::Key_Return);
    });
    return dialog.execute();
}

} // namespace

class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void nameFilters_data();
    void nameFilters();
    void openReturnsTypedMissingName();
    void openReturnsSeveralNamesInOrder();
    void openHandsBackEveryTypedName_data();
    void openHandsBackEveryTypedName();
    void openThroughTheWindowReportsTheMissingTypedName();
    void saveTakesTheTypedName_data();
    void saveTakesTheTypedName();
    void openListsPatternInAnyCase();
    void saveReplacesWithoutAskingAndAddsNoExtension();
    void cancelKeepsLastName();

private:
    // Shared by all tests, so files written by one are still there for the next. The names used as
    // missing, such as nosuch.big and gone.big, must therefore never be created here.
    TempDir m_dir;
};

// The input is a list of description and pattern pairs split by '|'; Qt wants "description
// (patterns)". A description that already ends in its pattern is kept as it is, so "*.BIG" is not
// added a second time.
void DialogsTest::nameFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("big") << "Mossbauer spectra files (*.big)|*.BIG"
                         << QStringList { "Mossbauer spectra files (*.big)" };
    QTest::newRow("dat") << "Data files (*.dat)|*.DAT" << QStringList { "Data files (*.dat)" };
    QTest::newRow("pattern not in the description") << "Spectra|*.spc" << QStringList { "Spectra (*.spc)" };
    // Semicolons between patterns become blanks, the separator Qt expects inside the parentheses.
    QTest::newRow("several patterns") << "Text|*.txt;*.log" << QStringList { "Text (*.txt *.log)" };
    QTest::newRow("two entries, first first") << "A|*.a|B|*.b" << QStringList { "A (*.a)", "B (*.b)" };
}

void DialogsTest::nameFilters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);
    QCOMPARE(qtNameFilters(filter), shown);
}

void DialogsTest::openReturnsTypedMissingName()
{
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Open, &parent);
    dialog->setFilter("Mossbauer spectra files (*.big)|*.BIG");
    // The name is accepted although no such file exists; reporting it is left to the code that
    // opens the files.
    const QString missing = qstr(m_dir / "not there.big");
    Seen seen;
    QVERIFY(runDialog(*dialog, missing, seen));
    QCOMPARE(seen.nameFilters, QStringList { "Mossbauer spectra files (*.big)" });
    QCOMPARE(dialog->files(), QStringList { missing });
    QCOMPARE(dialog->fileName(), missing);

    // Shown again, it offers the name chosen last, in its folder.
    Seen again;
    // An empty answer cancels, so this show only reads what is offered: the last path split into
    // its folder and its bare name.
    QVERIFY(!runDialog(*dialog, {}, again));
    QCOMPARE(again.typedName, QStringLiteral("not there.big"));
    QCOMPARE(again.directory, qstr(m_dir.path()));
}

void DialogsTest::openReturnsSeveralNamesInOrder()
{
    writeBytes(m_dir / "b.big", "b", 1);
    writeBytes(m_dir / "a.big", "a", 1);
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Open, &parent);
    dialog->setFilter("Mossbauer spectra files (*.big)|*.BIG");
    Seen seen;
    // Typed in reverse alphabetical order, so a dialog that returned its own sorted list would
    // fail the comparison.
    QVERIFY(runDialog(*dialog, QString("\"%1\" \"%2\"").arg(qstr(m_dir / "b.big"), qstr(m_dir / "a.big")), seen));
    QCOMPARE(dialog->files(), QStringList({ qstr(m_dir / "b.big"), qstr(m_dir / "a.big") }));
}

// Qt's dialog hands back only the typed names it finds in its folder's list: a missing one among several was
// dropped without a word, and Open then loaded the rest.
void DialogsTest::openHandsBackEveryTypedName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("names");
    // QtTest calls the data function before the rows run, so the files exist by then. Their
    // content does not matter, since the dialog deals in names only.
    writeBytes(m_dir / "here.big", "h", 1);
    writeBytes(m_dir / "also.big", "a", 1);
    const QString here = qstr(m_dir / "here.big");
    const QString also = qstr(m_dir / "also.big");
    const QString missing = qstr(m_dir / "nosuch.big");
    QTest::newRow("existing, then missing")
        << QString("\"%1\" \"%2\"").arg(here, missing) << QStringList { here, missing };
    QTest::newRow("missing, then existing")
        << QString("\"%1\" \"%2\"").arg(missing, here) << QStringList { missing, here };
    // The typed names are bare, but the expected ones are full paths in the folder shown, with the
    // missing one kept in its place between the two that exist.
    QTest::newRow("names relative to the folder shown")
        << QString("\"here.big\" \"nosuch.big\" \"also.big\"") << QStringList { here, missing, also };
    QTest::newRow("two missing") << QString("\"nosuch.big\" \"gone.big\"")
                                 << QStringList { missing, qstr(m_dir / "gone.big") };
    QTest::newRow("one missing, unquoted") << QString("nosuch.big") << QStringList { missing };
}

void DialogsTest::openHandsBackEveryTypedName()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, names);
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Open, &parent);
    dialog->setFilter("Mossbauer spectra files (*.big)|*.BIG");
    // The first show settles the folder the relative names are read in.
    Seen seen;
    QVERIFY(runDialog(*dialog, qstr(m_dir / "here.big"), seen));
    QVERIFY(runDialog(*dialog, typed, seen));
    QCOMPARE(dialog->files(), names);
    QCOMPARE(dialog->fileName(), names.first());
}

void DialogsTest::openThroughTheWindowReportsTheMissingTypedName()
{
    writeRun(m_dir / "run1.big", 5, 1'000'000);
    // Declared before the window that reports to it, so it is destroyed after it.
    RecordingBoxes boxes;
    TMainForm window(boxes); // Qt's own dialogs
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString missing = qstr(m_dir / "nosuch.big");
    bool answered = false;
    // The click below does not return until the dialog is closed, so the typing is queued first.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (shown == nullptr)
            return;
        answered = true;
        // Typed key by key into the focused name field, as a user does: the field keeps the text then, and Qt's
        // list selects only the names it finds.
        QApplication::setActiveWindow(shown);
        auto* name = shown->findChild<QLineEdit*>("fileNameEdit");
        name->setFocus();
        name->clear();
        QTest::keyClicks(name, QString("\"%1\" \"%2\"").arg(qstr(m_dir / "run1.big"), missing));
        QTest::keyClick(name, Qt::Key_Return);
    });
    QTest::mouseClick(window.SpeedButton1, Qt::LeftButton);
    // Without this check a dialog that never appeared would look like a wrong message further
    // down.
    QVERIFY(answered);
    QCOMPARE(boxes.messages, QStringList { "Error open file" + missing });
    // run1.big exists and is named first, yet it is not counted as opened: one missing name keeps
    // the whole selection from loading.
    QCOMPARE(window.store().FilesOpened, 0);
}

// A name typed into a save dialog is used as typed: another folder, no extension added.
void DialogsTest::saveTakesTheTypedName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    // The folder has to exist for the two rows that save into it; an existing one is no error.
    std::filesystem::create_directories(m_dir / "elsewhere");
    QTest::newRow("another folder") << qstr(m_dir / "elsewhere" / "out.spc") << qstr(m_dir / "elsewhere" / "out.spc");
    QTest::newRow("no extension") << QString("plain") << qstr(m_dir / "plain");
    QTest::newRow("another extension") << QString("table.txt") << qstr(m_dir / "table.txt");
    QTest::newRow("relative subfolder") << QString("elsewhere/x") << qstr(m_dir / "elsewhere" / "x");
}

void DialogsTest::saveTakesTheTypedName()
{
    QFETCH(QString, typed);
    QFETCH(QString, name);
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Save, &parent);
    dialog->setFilter("Mossbauer spectra files (*.spc)|*.SPC");
    Seen seen;
    // This first answer moves the dialog to the test folder, where the relative names of the
    // second show are then read. No file is written, as the dialog only returns a name.
    QVERIFY(runDialog(*dialog, qstr(m_dir / "first.spc"), seen));
    QVERIFY(runDialog(*dialog, typed, seen));
    QCOMPARE(dialog->fileName(), name);
}

void DialogsTest::openListsPatternInAnyCase()
{
    // A folder of its own, so that files left by other tests do not turn up in the list.
    const std::filesystem::path folder = m_dir / "listing";
    std::filesystem::create_directories(folder);
    for (const char* name : { "UPPER.BIG", "lower.big", "Mixed.Big", "other.spc" })
        writeBytes(folder / name, "x", 1);
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Open, &parent);
    dialog->setFilter("Mossbauer spectra files (*.big)|*.BIG");
    Seen seen;
    // Cancelled on purpose: the list is read before the answer. The names differ only in case from
    // the pattern, which matters on file systems that tell case apart, and other.spc has to stay
    // out.
    QVERIFY(!runDialog(*dialog, {}, seen, qstr(folder)));
    QCOMPARE(seen.listed, QStringList({ "Mixed.Big", "UPPER.BIG", "lower.big" }));
}

void DialogsTest::saveReplacesWithoutAskingAndAddsNoExtension()
{
    // The file must exist, because Qt's save dialog by default asks only before replacing one.
    writeBytes(m_dir / "old.spc", "old", 3);
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Save, &parent);
    dialog->setFilter("Mossbauer spectra files (*.spc)|*.SPC");
    Seen seen;
    QVERIFY(runDialog(*dialog, qstr(m_dir / "old.spc"), seen));
    QVERIFY(!seen.prompted);
    QCOMPARE(dialog->fileName(), qstr(m_dir / "old.spc"));

    QVERIFY(runDialog(*dialog, qstr(m_dir / "plain"), seen));
    QCOMPARE(dialog->fileName(), qstr(m_dir / "plain"));
}

void DialogsTest::cancelKeepsLastName()
{
    QWidget parent;
    auto dialog = makeFileDialog(FileDialogKind::Save, &parent);
    dialog->setFilter("Data files (*.dat)|*.DAT");
    Seen seen;
    QVERIFY(runDialog(*dialog, qstr(m_dir / "table.dat"), seen));
    // Cancelling returns false and leaves the name of the last accepted show in place.
    QVERIFY(!runDialog(*dialog, {}, seen));
    QCOMPARE(dialog->fileName(), qstr(m_dir / "table.dat"));
    // The filter set before each show is the one shown.
    dialog->setFilter("Mossbauer spectra files (*.spc)|*.SPC");
    // Changing the filter does not touch the offered name: "table.dat" keeps its extension under
    // the *.spc filter.
    QVERIFY(!runDialog(*dialog, {}, seen));
    QCOMPARE(seen.nameFilters, QStringList { "Mossbauer spectra files (*.spc)" });
    QCOMPARE(seen.typedName, QStringLiteral("table.dat"));
}

VELOFOLD_APP_TEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
