// Open, Save *.big, Save *.spc and the .dat export: dialogs answered by doubles, files on disk.
#include "apptest.h"
#include "byhand.h"

#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/reduction.h"
#include "testutil.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <cstring>

using namespace velofold;
using namespace velofold::test;

namespace {

// Drives the main window's Open and three save commands through real widgets and checks the files,
// store, status line and message boxes that result. Most tests write simulated runs to a temporary
// folder, open them through the faked dialog, and compare what follows with figures computed
// separately from the same files. The enumerators select, for a table-driven test, the button or
// menu action to use, the dialog to answer and the check for the bytes written. A dialog's answer
// has to be queued before the click, because a show that finds none counts as cancelled.
enum class Command { SaveBig, SaveSpc, SaveDat };

struct SaveCase {
    const char* filter;
    // A pointer to member, so the table needs no window: each test applies it to its own Window.
    // The .spc and .dat saves share saveTextDialog and differ only in the filter.
    FakeFileDialog* Window::*dialog;
};

SaveCase saveCase(Command command)
{
    switch (command) {
    case Command::SaveBig:
        return { "Mossbauer spectra files (*.big)|*.BIG", &Window::saveBigDialog };
    case Command::SaveSpc:
        return { "Mossbauer spectra files (*.spc)|*.SPC", &Window::saveTextDialog };
    case Command::SaveDat:
        return { "Data files (*.dat)|*.DAT", &Window::saveTextDialog };
    }
    // Reached only by a value outside the enumerators. Both pointers are then null, so the result
    // must not be applied to a window.
    return {};
}

// What is wrong with what a save wrote, held to the figures of the counts opened at that shift, over the whole
// window; empty when nothing is.
std::string savedMismatch(Command command, const std::string& bytes, const Matrix& counts, std::int32_t shift)
{
    // The expected bytes come from the counts and the shift alone, never from the window's store,
    // so an error in the store cannot hide itself. Returning text instead of a bool lets QCOMPARE
    // against an empty string print what differed.
    switch (command) {
    case Command::SaveBig:
        return bytes == rotatedMatrixBytes(counts, shift) ? "" : "not the rotated matrix";
    case Command::SaveSpc:
        return bytes == spectrumText(foldedByDefinition(counts, shift)) ? "" : "not the folded spectrum:\n" + bytes;
    case Command::SaveDat:
        return amplitudeTableMismatch(bytes, counts, shift);
    }
    return "no such command";
}

} // namespace

// Lets a Command travel in the QVariant columns of the data tables. The macro specialises a Qt
// template, so it stands at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Command)

class CommandsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared and calls a slot once per row of its matching
    // _data slot.
    void openOneFile();
    void openSumsSeveralFiles();
    void failedOpenChangesNothing_data();
    void failedOpenChangesNothing();
    void cancelledOpenOnlyEndsSelection();
    void openWithBadShiftKeepsNewLoad();
    void save_data();
    void save();
    void saveWithNothingLoaded_data();
    void saveWithNothingLoaded();
    void saveOverALoadedRun();
    void namesAreShownWithTheirControlsEscaped();

private:
    // One folder for the whole test object, with no clean-up between slots or rows. Files written
    // earlier are still there, so a test that checks for absence needs a name of its own.
    TempDir m_dir;
};

void CommandsTest::openOneFile()
{
    writeRun(m_dir / "one.big", 1);
    Window window;
    // Set before the open, because the load is reduced with whatever shift text stands there at
    // that moment.
    window->Edit3->setText("3");
    window.open({ qstr(m_dir / "one.big") });

    QCOMPARE(window.openDialog->filters, QStringList { "Mossbauer spectra files (*.big)|*.BIG" });
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Открыто файлов: 1"));
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("128"));
    QCOMPARE(editColor(window->Edit1), QColor(Qt::white));
    QCOMPARE(editColor(window->Edit2), QColor(Qt::white));
    QVERIFY(window.boxes.messages.isEmpty());

    // The load is reduced with the shift in Edit3 and drawn.
    const auto counts = summedCounts({ (m_dir / "one.big").string() });
    // The file is read again apart from the window, so the expected fold does not depend on what
    // the window loaded.
    QVERIFY(counts);
    QCOMPARE(window.store().FoldShift, 3);
    const std::vector<std::uint64_t> folded = foldedByDefinition(counts->m, 3);
    QVERIFY(std::equal(folded.begin(), folded.end(), std::begin(window.store().FoldedSpectrum)));
    QVERIFY(!untouched(window.plot()));
    QVERIFY(window.store().PlotRight > window.store().PlotLeft);
}

void CommandsTest::openSumsSeveralFiles()
{
    writeRun(m_dir / "a.big", 2);
    writeRun(m_dir / "b.BIG", 3);
    writeRun(m_dir / "c.big", 4);
    Window window;
    window.open({ qstr(m_dir / "a.big"), qstr(m_dir / "b.BIG"), qstr(m_dir / "c.big") });
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Открыто файлов: 3"));
    QCOMPARE(window.store().FilesOpened, 3);

    // A later Open replaces the whole load.
    window.open({ qstr(m_dir / "b.BIG") });
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Открыто файлов: 1"));
    const auto counts = summedCounts({ (m_dir / "b.BIG").string() });
    QVERIFY(counts);
    // Equal to b.BIG alone: any remainder of the three-file sum would show up here.
    QVERIFY(std::memcmp(window.store().SumMatrix, counts->m, sizeof(Matrix)) == 0);
}

void CommandsTest::failedOpenChangesNothing_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("messageStart");
    QTest::newRow("missing") << "missing.big"
                             << "Error open file";
    QTest::newRow("short") << "short.big"
                           << "Error read file ";
    QTest::newRow("a folder") << "folder.big"
                              << "Error read file ";
    // Rejected while adding, not while reading: the file itself is well formed and of full size.
    QTest::newRow("sum passes 2^32 - 1") << "full.big"
                                         << "Count overflow adding file";
    QTest::newRow("name with blanks and Cyrillic") << QString::fromUtf8("нет файла.big") << "Error open file";
}

// Three files with the second one bad: the message names it, and the load, edits, status and plot stay.
void CommandsTest::failedOpenChangesNothing()
{
    QFETCH(QString, second);
    QFETCH(QString, messageStart);
    writeRun(m_dir / "first.big", 5);
    writeRun(m_dir / "third.big", 6);
    writeBytes(m_dir / "short.big", "\1\2\3", 3);
    std::filesystem::create_directories(m_dir / "folder.big");
    auto full = makeStore();
    // All bits set makes every cell 2^32 - 1, so a single count from first.big in the same cell
    // already passes the limit.
    std::memset(full->FileMatrix, 0xff, sizeof(Matrix));
    writeMatrix(m_dir / "full.big", full->FileMatrix);

    Window window;
    window.open({ qstr(m_dir / "third.big") });
    window->Edit1->setText("40"); // typed, not applied: yellow
    const auto before = makeStore();
    // A byte copy of the whole store, taken after the first load, is what the failed open is
    // measured against.
    std::memcpy(static_cast<void*>(before.get()), &window.store(), sizeof(SpectrumStore));
    const QImage plot = window.plot();
    const QString status = window->StatusBar1->text();

    // Joining an empty name leaves the folder with its trailing separator. The row's name is then
    // appended as a QString, blanks and Cyrillic included.
    const QString bad = QString::fromStdString((m_dir / "").string()) + second;
    window.open({ qstr(m_dir / "first.big"), bad, qstr(m_dir / "third.big") });

    QCOMPARE(window.boxes.messages.size(), 1);
    // Only the start is compared, since more text may follow the name. The path follows the
    // wording directly, so the blank in "Error read file " belongs to the message.
    QVERIFY2(window.boxes.messages.front().startsWith(messageStart + bad), qPrintable(window.boxes.messages.front()));
    QVERIFY(window.boxes.errors.isEmpty());
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window->StatusBar1->text(), status);
    QCOMPARE(window->Edit1->text(), QStringLiteral("40"));
    QCOMPARE(editColor(window->Edit1), QColor(Qt::yellow));
    QCOMPARE(window.plot(), plot);
}

void CommandsTest::cancelledOpenOnlyEndsSelection()
{
    writeRun(m_dir / "run.big", 7);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(window.store().PlotLeft + 100, 50));
    QVERIFY(window.store().Selecting);
    const auto before = makeStore();
    std::memcpy(static_cast<void*>(before.get()), &window.store(), sizeof(SpectrumStore));

    window.openDialog->cancel();
    QTest::mouseClick(window->SpeedButton1, Qt::LeftButton);
    // One show from the open above and one from the cancelled click.
    QCOMPARE(window.openDialog->shown, 2);
    QVERIFY(!window.store().Selecting);
    // The selection flag is the one difference allowed. Changing it in the snapshot lets the
    // comparison cover everything else.
    before->Selecting = false;
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Открыто файлов: 1"));
    QVERIFY(window.boxes.messages.isEmpty());
}

// The reduction fails on the shift text: the new load is in force, the plot still shows the old reduction.
void CommandsTest::openWithBadShiftKeepsNewLoad()
{
    writeRun(m_dir / "old.big", 8);
    writeRun(m_dir / "new.big", 9);
    Window window;
    window.open({ qstr(m_dir / "old.big") });
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(window.store().PlotLeft + 100, 50));
    // The drag moves the bounds away from 1 and 128, so the next open really changes the edit
    // texts when it resets them. Without it the yellow checked below would not appear.
    QTest::mouseRelease(window->PaintBox1, Qt::LeftButton, {}, QPoint(window.store().PlotLeft + 200, 50));
    std::uint64_t folded[kHalf];
    std::memcpy(folded, window.store().FoldedSpectrum, sizeof folded);
    const QImage plot = window.plot();

    window->Edit3->setText("x");
    window.open({ qstr(m_dir / "new.big"), qstr(m_dir / "old.big") });

    // A bad number arrives through showError, whereas file failures arrive through showMessage, so
    // the two lists are checked separately.
    QCOMPARE(window.boxes.errors, QStringList { "'x' is not a valid integer value." });
    QCOMPARE(window.store().FilesOpened, 2);
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Открыто файлов: 2"));
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("128"));
    QCOMPARE(editColor(window->Edit1), QColor(Qt::yellow)); // the texts changed; the white step never ran
    // The old fold survives although two new files are loaded: the shift text is rejected before
    // the spectrum is replaced.
    QVERIFY(std::memcmp(folded, window.store().FoldedSpectrum, sizeof folded) == 0);
    QCOMPARE(window.plot(), plot);
}

void CommandsTest::save_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<bool>("fromMenu");
    QTest::newRow("Save *.big, tool button") << Command::SaveBig << false;
    QTest::newRow("Save *.big, menu") << Command::SaveBig << true;
    QTest::newRow("Save *.spc, tool button") << Command::SaveSpc << false;
    QTest::newRow("Save *.spc, menu") << Command::SaveSpc << true;
    // There is no menu row for .dat. The menu branch in save() triggers the .spc action for
    // anything but SaveBig, so such a row would test the wrong command.
    QTest::newRow(".dat, tool button") << Command::SaveDat << false;
}

// Each save: cancel writes nothing; success writes the file and says so; a failure names the file and the
// status stays. Every one ends a selection begun on the plot.
void CommandsTest::save()
{
    QFETCH(Command, command);
    QFETCH(bool, fromMenu);
    writeRun(m_dir / "in.big", 10);
    const auto counts = summedCounts({ (m_dir / "in.big").string() });
    QVERIFY(counts);
    Window window;
    window.open({ qstr(m_dir / "in.big") });
    window->Edit3->setText("5");
    // The click steps the typed 5 to 6 and applies it, so a save that used the typed or the
    // initial shift would fail the comparison.
    QTest::mouseClick(window->Button1, Qt::LeftButton); // shift 6: the saved files show the applied shift
    const SaveCase savedCase = saveCase(command);
    FakeFileDialog& dialog = *(window.*savedCase.dialog);
    const auto run = [&] {
        // Set directly in the store instead of by a drag, so that every run starts with a
        // selection to end.
        window.store().Selecting = true;
        if (!fromMenu) {
            QToolButton* button = command == Command::SaveBig ? window->SpeedButton2
                : command == Command::SaveSpc                 ? window->SpeedButton3
                                                              : window->SpeedButton4;
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            (command == Command::SaveBig ? window->Savebig1 : window->Savespc1)->trigger();
        }
        // By default a failing QVERIFY returns from this lambda only. The failure is recorded, but
        // the calling test carries on.
        QVERIFY(!window.store().Selecting);
    };
    const QString opened = window->StatusBar1->text();
    // The row's tag keeps targets apart. With a shared name, a file saved by an earlier row would
    // break the check that cancelling writes nothing.
    const std::filesystem::path target = m_dir / (std::string("out ") + QTest::currentDataTag());

    dialog.cancel();
    run();
    QVERIFY(!std::filesystem::exists(target));
    QCOMPARE(window->StatusBar1->text(), opened);

    dialog.answer({ qstr(target) });
    run();
    QCOMPARE(window.store().FoldShift, 6);
    QCOMPARE(savedMismatch(command, readBytes(target), counts->m, 6), std::string());
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Файл %1 сохранён").arg(qstr(target)));
    QVERIFY(window.boxes.messages.isEmpty());

    const QString status = window->StatusBar1->text();
    // The parent folder does not exist, so the open itself fails and no write is attempted.
    const QString unwritable = qstr(m_dir / "no such folder" / "out");
    dialog.answer({ unwritable });
    run();
    QCOMPARE(window.boxes.messages, QStringList { "Error open file" + unwritable + " (No such file or directory)" });
    QCOMPARE(window->StatusBar1->text(), status);

    // A write that fails after the open is not reported as saved either.
    window.boxes.messages.clear();
    // On Linux this device opens normally and refuses every write for lack of space, which reaches
    // the failure path after a successful open.
    dialog.answer({ "/dev/full" });
    run();
    QCOMPARE(window.boxes.messages.size(), 1);
    QVERIFY2(window.boxes.messages.front().startsWith("Error write file/dev/full"),
        qPrintable(window.boxes.messages.front()));
    QCOMPARE(window->StatusBar1->text(), status);

    // Four runs, four shows: cancelled, saved, unwritable and full. The filter has to be set each
    // time, because two commands share one dialog.
    QCOMPARE(dialog.filters, QStringList(4, savedCase.filter));
    QVERIFY(window.boxes.errors.isEmpty());
}

void CommandsTest::saveWithNothingLoaded_data()
{
    QTest::addColumn<Command>("command");
    QTest::addColumn<qint64>("size");
    QTest::newRow("big: 528,384 zero bytes") << Command::SaveBig << qint64(528384);
    QTest::newRow("spc: 5,355 bytes") << Command::SaveSpc << qint64(5355);
    QTest::newRow("dat: 9,081 bytes") << Command::SaveDat << qint64(9081);
}

void CommandsTest::saveWithNothingLoaded()
{
    QFETCH(Command, command);
    QFETCH(qint64, size);
    Window window;
    const std::filesystem::path target = m_dir / (std::string("empty ") + QTest::currentDataTag());
    (window.*saveCase(command).dialog)->answer({ qstr(target) });
    QToolButton* button = command == Command::SaveBig ? window->SpeedButton2
        : command == Command::SaveSpc                 ? window->SpeedButton3
                                                      : window->SpeedButton4;
    QTest::mouseClick(button, Qt::LeftButton);
    const std::string bytes = readBytes(target);
    QCOMPARE(qint64(bytes.size()), size);
    // Value-initialised, so all counts are zero, and with shift 0 it stands for a store that never
    // loaded a run.
    const auto nothing = std::make_unique<MatrixBox>();
    QCOMPARE(savedMismatch(command, bytes, nothing->m, 0), std::string());
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Файл %1 сохранён").arg(qstr(target)));
}

// The runs are in memory once opened, so saving over one of them loses nothing: allowed, unlike on the command line.
void CommandsTest::saveOverALoadedRun()
{
    writeRun(m_dir / "run.big", 5);
    const auto counts = summedCounts({ (m_dir / "run.big").string() });
    QVERIFY(counts);
    Window window;
    window->Edit3->setText("4");
    window.open({ qstr(m_dir / "run.big") });
    // Taken before the save: writing the file must leave the counts and the reduction in memory as
    // they were.
    const auto before = std::make_unique<SpectrumStore>(window.store());
    window.saveBigDialog->answer({ qstr(m_dir / "run.big") });
    QTest::mouseClick(window->SpeedButton2, Qt::LeftButton);
    QVERIFY(window.boxes.messages.isEmpty());
    // The counts were read before the save. The file now holds the matrix rotated by 4, so reading
    // it again here would give the wrong reference.
    QCOMPARE(savedMismatch(Command::SaveBig, readBytes(m_dir / "run.big"), counts->m, 4), std::string());
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Файл %1 сохранён").arg(qstr(m_dir / "run.big")));
}

// A newline in a name would forge a second line in a message or the status bar; the message box shows plain text.
void CommandsTest::namesAreShownWithTheirControlsEscaped()
{
    Window window;
    const std::string name = "<h1>HUGE\n\x1b[2J.big";
    // The doubled backslashes are literal characters: the newline shows as \n and the escape byte
    // as \x1b, while the tag stays as it is.
    const QString shown = qstr(m_dir / "<h1>HUGE\\n\\x1b[2J.big");
    // Has to come before the save below, which creates a file of this very name. Until then the
    // open fails and puts the name in a message.
    window.open({ qstr(m_dir / name) });
    QCOMPARE(window.boxes.messages, QStringList { "Error open file" + shown });

    window.saveTextDialog->answer({ qstr(m_dir / name) });
    QTest::mouseClick(window->SpeedButton3, Qt::LeftButton);
    // Escaping is for display only: the file on disk carries the raw name, newline included.
    QVERIFY(std::filesystem::exists(m_dir / name));
    QCOMPARE(window->StatusBar1->text(), QString::fromUtf8("Файл %1 сохранён").arg(shown));
}

VELOFOLD_APP_TEST_MAIN(CommandsTest)
#include "commands_test.moc"
