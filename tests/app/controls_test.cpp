// The bound edits (key filter, Enter, colours, leaving) and the shift buttons.
#include "apptest.h"
#include "byhand.h"

#include "store/reduction.h"
#include "testutil.h"

#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <cstring>

using namespace velofold;
using namespace velofold::test;

namespace {

// White marks an edit that shows the bound in use. Yellow marks text that has changed but that
// neither Enter nor leaving the edit has settled yet.
const QColor kWhite(255, 255, 255);
const QColor kYellow(255, 255, 0);

// Anything other than "L" selects Edit2, so the data tables must spell the left edit exactly "L";
// they use "R" for the right one.
QLineEdit* boundEdit(Window& window, const QString& which) { return which == "L" ? window->Edit1 : window->Edit2; }

// Key presses for each character, also for those QTest::keyClicks knows no key for.
void typeKeys(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        // Qt's key codes for ASCII letters are those of the capitals, so 'e' is sent as Key_E. A
        // character such as U+0436 has no ASCII key and goes out as Key_unknown; the event's text
        // still carries it to the widget.
        const bool ascii = c.unicode() < 128;
        QTest::sendKeyEvent(
            QTest::Click, widget, ascii ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Gives the edit the focus with its text selected, as Tab would, and types over it.
void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    // Setting the focus from code does not select the text, so it is selected here, and the first
    // character that is accepted replaces it. With an empty text nothing is typed and the old
    // content stays.
    edit->selectAll();
    typeKeys(edit, text);
}

} // namespace

// Drives a real window through key and mouse events and compares the texts, the colours, the store
// and the plot with expected values. The edits hold text that is provisional: Enter converts it,
// stores the bound, reduces with the shift in Edit3, draws and turns the edit white, while leaving
// the edit discards the text and shows the stored bound again. A conversion error stops that chain
// at the step where it occurs, so several tests take a snapshot before the action to prove what
// did not change. Each test makes its own Window; the input file is shared.
class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keyFilter();
    void typedKeys_data();
    void typedKeys();
    void enter_data();
    void enter();
    void enterWithBadText_data();
    void enterWithBadText();
    void enterWithBadShiftStoresBoundOnly();
    void enterWithoutFile();
    void colours();
    void leavingByClickOnPushButton();
    void paste();
    void shiftButtons_data();
    void shiftButtons();

private:
    TempDir m_dir;
};

// Qt Test runs this once before the other slots, so every test that opens run.big reads the same
// file.
void ControlsTest::initTestCase() { writeRun(m_dir / "run.big", 21); }

void ControlsTest::keyFilter()
{
    struct Case {
        int code;
        bool passes;
    };
    // Backspace, minus and the ten digits pass; their neighbours, blanks, signs, letters and high codes do not.
    const Case cases[] = { { 8, true }, { '-', true }, { '0', true }, { '5', true }, { '9', true }, { 0, false },
        { 7, false }, { 9, false }, { '\r', false }, { 27, false }, { ' ', false }, { '+', false }, { ',', false },
        { '.', false }, { '/', false }, { ':', false }, { 'a', false }, { 'Z', false }, { 'e', false }, { 127, false },
        { 128, false }, { 0xB8, false }, { 255, false } };
    Window window;
    for (const Case& c : cases) {
        // Codes from 128 up turn negative where char is signed. The comparison still holds because
        // the expected value goes through the same conversion; a dropped key is expected back as
        // 0.
        const char key = char(c.code);
        QCOMPARE(window->FilterNumberKey(key), c.passes ? key : char(0));
    }
}

void ControlsTest::typedKeys_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("digits and minus") << "-12"
                                      << "-12";
    QTest::newRow("letters, blanks and plus dropped") << "a1 +2b"
                                                      << "12";
    // The first letter lies outside Latin-1 and the second inside it, so neither a wide nor an
    // 8-bit character above ASCII gets through.
    QTest::newRow("Cyrillic and Latin-1 dropped") << QString::fromUtf8("1ж2é3") << "123";
    QTest::newRow("punctuation dropped") << "1.5,2e3"
                                         << "1523";
}

void ControlsTest::typedKeys()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    Window window;
    // Both edits run the same sequence, so the filter and the editing keys have to work in each of
    // them.
    for (QLineEdit* edit : { window->Edit1, window->Edit2 }) {
        typeInto(edit, typed);
        QCOMPARE(edit->text(), shown);
        // Keys that type no character still work: backspace, arrows, Delete, Home.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClick(edit, Qt::Key_End);
        QTest::keyClick(edit, Qt::Key_Left);
        QTest::keyClick(edit, Qt::Key_7);
        // Mirrors the keys above: Backspace removes the last character, and Home with Delete the
        // first. "1523" becomes "152", then "52"; End and Left put the cursor before the 2, and
        // the 7 makes it "572".
        QString edited = shown.chopped(1).mid(1);
        // "12" has nothing left after both removals, so the position would be -1; the maximum with
        // 0 makes the expected text "7".
        edited.insert(std::max<qsizetype>(edited.size() - 1, 0), u'7');
        QCOMPARE(edit->text(), edited);
    }
}

void ControlsTest::enter_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("typed");
    // QFETCH needs the exact type a column was declared with, so these stay uint, like the
    // variables that fetch them.
    QTest::addColumn<uint>("low");
    QTest::addColumn<uint>("high");
    QTest::addColumn<QString>("leftAfterLeaving");
    QTest::addColumn<QString>("rightAfterLeaving");
    // After an Open the bounds are 1 and 128.
    QTest::newRow("0 in R: the bounds are exchanged") << "R"
                                                      << "0" << 0u << 1u << "0"
                                                      << "1";
    // Only the lower bound is typed, but the upper one already is 128, so the window shrinks to
    // that single channel.
    QTest::newRow("200 in L: clamped to 128") << "L"
                                              << "200" << 128u << 128u << "128"
                                              << "128";
    QTest::newRow("-1 in R: 4294967295, clamped") << "R"
                                                  << "-1" << 1u << 128u << "1"
                                                  << "128";
    QTest::newRow("40 in L") << "L"
                             << "40" << 40u << 128u << "40"
                             << "128";
    // The zeros do not matter to the conversion, but they stay visible until the edit is left,
    // when "0070" gives way to "70".
    QTest::newRow("leading zeros in R") << "R"
                                        << "0070" << 1u << 70u << "1"
                                        << "70";
}

void ControlsTest::enter()
{
    QFETCH(QString, edit);
    QFETCH(QString, typed);
    QFETCH(uint, low);
    QFETCH(uint, high);
    QFETCH(QString, leftAfterLeaving);
    QFETCH(QString, rightAfterLeaving);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QLineEdit* target = boundEdit(window, edit);
    // Set up before the typing, so that it would count a return that reached the line edit at any
    // point in the test.
    QSignalSpy returns(target, &QLineEdit::returnPressed);
    const QImage before = window.plot();

    typeInto(target, typed);
    QCOMPARE(editColor(target), kYellow);
    QTest::keyClick(target, Qt::Key_Return);

    QCOMPARE(window.store().AmpLow, low);
    QCOMPARE(window.store().AmpHigh, high);
    // The expected spectrum is worked out separately from the summed matrix, with shift 0 and the
    // bounds of the row, so a bound that was stored but not used in the reduction would show.
    const std::vector<std::uint64_t> folded = foldedByDefinition(window.store().SumMatrix, 0, int(low), int(high));
    QVERIFY(std::equal(folded.begin(), folded.end(), std::begin(window.store().FoldedSpectrum)));
    // The picture must change, except where the window is still the 1 to 128 set by the Open, as
    // after -1 in R.
    QVERIFY(window.plot() != before || (low == 1 && high == 128));
    // The typed text stays until the edit is left; Enter itself never reaches the edit.
    QCOMPARE(target->text(), typed);
    QCOMPARE(editColor(target), kWhite);
    QCOMPARE(returns.count(), 0);
    QVERIFY(window.boxes.errors.isEmpty());

    // Leaving each edit shows the bound in use, white.
    window->Edit1->setFocus();
    // Both edits are left, not just the one typed into, because an exchange alters the other bound
    // as well: 0 in R puts 0 on the left and 1 on the right.
    QTest::keyClick(window->Edit1, Qt::Key_Tab);
    QTest::keyClick(window->Edit2, Qt::Key_Tab);
    QCOMPARE(window->Edit1->text(), leftAfterLeaving);
    QCOMPARE(window->Edit2->text(), rightAfterLeaving);
    QCOMPARE(editColor(window->Edit1), kWhite);
    QCOMPARE(editColor(window->Edit2), kWhite);
}

// Each text consists of characters the key filter lets through, so it is the conversion on Enter
// that has to refuse them.
void ControlsTest::enterWithBadText_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty L") << "L"
                             << "";
    QTest::newRow("lone minus in R") << "R"
                                     << "-";
    // One more than 2147483647, the largest signed 32-bit value.
    QTest::newRow("beyond 32 bits in L") << "L"
                                         << "2147483648";
    QTest::newRow("minus inside in R") << "R"
                                       << "1-2";
}

// The conversion error ends the handler: bound, plot and colour stay; Enter is dropped too.
void ControlsTest::enterWithBadText()
{
    QFETCH(QString, edit);
    QFETCH(QString, typed);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QLineEdit* target = boundEdit(window, edit);
    target->setFocus();
    // Cleared rather than selected, since for the empty row no key would follow to replace a
    // selection. Clearing also changes the text, which is what turns the edit yellow in that row.
    target->clear();
    typeKeys(target, typed);
    const auto before = makeStore();
    // A byte copy of the whole store, taken after the typing, so a difference found later can only
    // come from Enter.
    std::memcpy(static_cast<void*>(before.get()), &window.store(), sizeof(SpectrumStore));
    const QImage plot = window.plot();
    QSignalSpy returns(target, &QLineEdit::returnPressed);

    QTest::keyClick(target, Qt::Key_Return);

    // Comparing the whole list also proves that exactly one error was reported. The empty row
    // expects a pair of quotes with nothing between them.
    QCOMPARE(window.boxes.errors, QStringList { "'" + typed + "' is not a valid integer value." });
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window.plot(), plot);
    QCOMPARE(editColor(target), kYellow);
    QCOMPARE(target->text(), typed);
    QCOMPARE(returns.count(), 0);
}

void ControlsTest::enterWithBadShiftStoresBoundOnly()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    // Set after the Open, so the file is loaded and drawn with a valid shift and only the
    // reduction started by Enter meets the bad one.
    window->Edit3->setText("1.5");
    const QImage plot = window.plot();
    std::uint64_t folded[kHalf];
    std::memcpy(folded, window.store().FoldedSpectrum, sizeof folded);

    typeInto(window->Edit1, "30");
    QTest::keyClick(window->Edit1, Qt::Key_Return);

    // The message quotes the shift text, not the 30 typed into Edit1, which converted without
    // trouble.
    QCOMPARE(window.boxes.errors, QStringList { "'1.5' is not a valid integer value." });
    QCOMPARE(window.store().AmpLow, 30u); // stored before the reduction failed
    QVERIFY(std::memcmp(folded, window.store().FoldedSpectrum, sizeof folded) == 0);
    QCOMPARE(window.plot(), plot);
    // The edit turns white only after the reduction has succeeded, so it stays yellow here
    // although its bound is already stored.
    QCOMPARE(editColor(window->Edit1), kYellow);
}

void ControlsTest::enterWithoutFile()
{
    Window window;
    typeInto(window->Edit2, "50");
    QTest::keyClick(window->Edit2, Qt::Key_Return);
    QCOMPARE(window.store().AmpHigh, 50u);
    // Without an Open the lower bound is still 0; the 1 that other tests start from is set by the
    // Open.
    QCOMPARE(window.store().AmpLow, 0u);
    QVERIFY(untouched(window.plot()));
    QCOMPARE(editColor(window->Edit2), kWhite);
    QVERIFY(window.boxes.errors.isEmpty());
}

void ControlsTest::colours()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    const QImage plot = window.plot();

    typeInto(window->Edit1, "9");
    QCOMPARE(editColor(window->Edit1), kYellow);
    // A click on the plot's margin or on a tool button takes no focus: the edit stays yellow with its text.
    window.openDialog->cancel();
    QTest::mouseClick(window->SpeedButton1, Qt::LeftButton);
    // Each right click flips the floor of the plot. Two of them bring back the first state, which
    // the comparison with the saved plot further down relies on.
    QTest::mouseClick(window->PaintBox1, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseClick(window->PaintBox1, Qt::RightButton, {}, QPoint(5, 5));
    QCOMPARE(QApplication::focusWidget(), window->Edit1);
    QCOMPARE(window->Edit1->text(), QStringLiteral("9"));
    QCOMPARE(editColor(window->Edit1), kYellow);

    // Tab leaves it: the bound's text comes back, white; the bound and the plot stay as they were.
    QTest::keyClick(window->Edit1, Qt::Key_Tab);
    // The 9 was never confirmed with Enter, so the edit returns to the 1 in the store.
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
    QCOMPARE(editColor(window->Edit1), kWhite);
    QCOMPARE(window.store().AmpLow, 1u);
    QCOMPARE(window.plot(), plot);

    // The program's own writes change the colour too, and end white when the handler says so.
    window->Edit2->setText("77");
    QCOMPARE(editColor(window->Edit2), kYellow);
    window.open({ qstr(m_dir / "run.big") });
    QCOMPARE(window->Edit2->text(), QStringLiteral("128"));
    QCOMPARE(editColor(window->Edit2), kWhite);

    // Leaving an edit whose text already is the bound changes nothing but the colour.
    window->Edit2->setFocus();
    // The colour is set directly because changing the text would defeat the case: the edit must
    // turn white even when there is no text to restore.
    setEditColor(window->Edit2, kYellow);
    QTest::keyClick(window->Edit2, Qt::Key_Tab);
    QCOMPARE(editColor(window->Edit2), kWhite);
}

// A push button takes the focus when clicked, so the edit is left before the shift steps.
void ControlsTest::leavingByClickOnPushButton()
{
    Window window;
    window->Edit2->setFocus();
    window->Edit2->selectAll();
    QTest::keyClicks(window->Edit2, "5");
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    // The 5 was never confirmed, so leaving puts the stored upper bound back, here without a file
    // having been opened.
    QCOMPARE(window->Edit2->text(), QStringLiteral("128"));
    QCOMPARE(editColor(window->Edit2), kWhite);
    // Proves that the click was not used up by the change of focus: the shift went from 0 to 1 as
    // well.
    QCOMPARE(window->Edit3->text(), QStringLiteral("1"));
}

// Pasted text is not filtered: it turns the edit yellow, and Enter then reports what cannot be a number.
void ControlsTest::paste()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    window->Edit1->setFocus();
    window->Edit1->selectAll();
    QApplication::clipboard()->setText("12");
    QTest::keyClick(window->Edit1, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(window->Edit1->text(), QStringLiteral("12"));
    QCOMPARE(editColor(window->Edit1), kYellow);
    QTest::keyClick(window->Edit1, Qt::Key_Return);
    QCOMPARE(window.store().AmpLow, 12u);
    QCOMPARE(editColor(window->Edit1), kWhite);

    // Typed, this text would lose its e and become 13; pasted, it arrives whole and has to fail in
    // the conversion.
    QApplication::clipboard()->setText("1e3");
    window->Edit1->selectAll();
    // Shift+Insert is the other usual paste shortcut, so both ways round the key filter are
    // covered.
    QTest::keyClick(window->Edit1, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(window->Edit1->text(), QStringLiteral("1e3"));
    QCOMPARE(editColor(window->Edit1), kYellow);
    QTest::keyClick(window->Edit1, Qt::Key_Return);
    QCOMPARE(window.boxes.errors, QStringList { "'1e3' is not a valid integer value." });
    // The 12 from the first paste survives the failed Enter.
    QCOMPARE(window.store().AmpLow, 12u);
}

void ControlsTest::shiftButtons_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after"); // empty: the conversion error
    QTest::newRow("> on 0") << true << ">"
                            << "0"
                            << "1";
    QTest::newRow("< on 0") << true << "<"
                            << "0"
                            << "-1";
    // The step is not held to a range: 512 is accepted and stored as the shift.
    QTest::newRow("> past 511") << true << ">"
                                << "511"
                                << "512";
    // The step wraps as 32-bit two's complement: 2147483647 plus 1 gives -2147483648, and the next
    // row goes the other way.
    QTest::newRow("> wraps at the top") << true << ">"
                                        << "2147483647"
                                        << "-2147483648";
    QTest::newRow("< wraps at the bottom") << true << "<"
                                           << "-2147483648"
                                           << "2147483647";
    // The conversion accepts a leading plus, although the key filter of the bound edits drops that
    // character; the result is written back without it.
    QTest::newRow("> with a plus sign") << true << ">"
                                        << "+7"
                                        << "8";
    QTest::newRow("> on an empty text") << true << ">"
                                        << ""
                                        << "";
    QTest::newRow("< on a letter") << true << "<"
                                   << "a"
                                   << "";
    // The shift steps and the store is reduced without a file too; only the drawing is left out.
    QTest::newRow("> with no file") << false << ">"
                                    << "0"
                                    << "1";
    QTest::newRow("< on an empty text, no file") << false << "<"
                                                 << ""
                                                 << "";
}

void ControlsTest::shiftButtons()
{
    QFETCH(bool, loaded);
    QFETCH(QString, button);
    QFETCH(QString, before);
    QFETCH(QString, after);
    Window window;
    if (loaded)
        window.open({ qstr(m_dir / "run.big") });
    window->Edit3->setText(before);
    const auto state = makeStore();
    // Taken after the shift text is set and before the click. In the error rows it is the expected
    // state as it stands; in the others it is first brought up to date below.
    std::memcpy(static_cast<void*>(state.get()), &window.store(), sizeof(SpectrumStore));
    // Cleared, so that a draw shows even where the new shift gives the picture it replaces.
    window->PaintBox1->image().fill(Qt::transparent);
    const QImage plot = window.plot();

    QTest::mouseClick(button == ">" ? window->Button1 : window->Button2, Qt::LeftButton);

    // A failed conversion must leave no trace: the text, the store and the cleared picture all
    // stay as they were before the click.
    if (after.isEmpty()) {
        QCOMPARE(window.boxes.errors, QStringList { "'" + before + "' is not a valid integer value." });
        QCOMPARE(window->Edit3->text(), before);
        QVERIFY(sameState(window.store(), *state));
        QCOMPARE(window.plot(), plot);
        return;
    }
    QVERIFY(window.boxes.errors.isEmpty());
    QCOMPARE(window->Edit3->text(), after);
    QCOMPARE(window.store().FoldShift, after.toInt());
    // Applies the same reduction to the snapshot with the expected text, so the full comparison
    // below catches any field the click changed beyond what the reduction accounts for.
    Reduce(*state, after.toStdString());
    if (loaded)
        state->AmplitudeSpectrum[0] = state->AmplitudeSpectrum[1]; // the draw's copy
    QVERIFY(sameState(window.store(), *state));
    // The picture was cleared before the click, so it must still be blank without a file and must
    // have been drawn on with one.
    QCOMPARE(untouched(window.plot()), !loaded);
}

// The class is declared in a source file, so the moc output has to be included after it for its
// Q_OBJECT code to be compiled.
VELOFOLD_APP_TEST_MAIN(ControlsTest)
#include "controls_test.moc"
