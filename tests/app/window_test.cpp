// The window as it starts: its components, menu, focus order, layout step, and the application error box.
#include "apptest.h"

#include "layout.h"
#include "pictures.h"

#include "store/store.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSizeGrip>
#include <QTimer>
#include <QToolButton>

using namespace velofold;
using namespace velofold::test;

// Registers the enum with Qt's meta-type system, so that the table in
// toolPicturesKeepTheirDrawing_data can hold it as a column and QFETCH can read it back. The macro
// has to stand outside any namespace and ahead of the first use, hence the fully qualified name.
Q_DECLARE_METATYPE(velofold::ToolPicture)

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared; a slot ending in _data fills the table for
    // its namesake, which then runs once per row. Tests that need a window build their own, so
    // edits, store and recorded boxes start fresh each time. The application object and the
    // process's peak memory are shared by them all.
    void startState();
    void componentGeometry_data();
    void componentGeometry();
    void menuEntries();
    void noShortcutsNoHints();
    void focusOrder();
    void fonts();
    void layoutOuterSize_data();
    void layoutOuterSize();
    void layoutFollowsResize_data();
    void layoutFollowsResize();
    void errorBoxText_data();
    void errorBoxText();
    void conversionErrorReachesErrorBox();
    void errorBoxIsCaptionedWithTitle();
    void errorEscapingToDispatchIsShown();
    void messageBoxesShowPlainText();
    void largestWindowBoundsMemory();
    void exitClosesWindow();
    void toolPicturesKeepTheirDrawing_data();
    void toolPicturesKeepTheirDrawing();
    void iconUsesSixteenColours();
};

void WindowTest::startState()
{
    Window window;
    // The comparison is case-sensitive: the window's title has a capital F, while the error box
    // caption checked in errorBoxIsCaptionedWithTitle has a small one.
    QCOMPARE(window->windowTitle(), QStringLiteral("VeloFold"));
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("127"));
    QCOMPARE(window->Edit3->text(), QStringLiteral("0"));
    QCOMPARE(window->Label3->text(), QStringLiteral("current:"));
    QCOMPARE(window->StatusBar1->text(), QString());
    // The stored limits are not the numbers in the edits: the store starts at 0 and 128 while the
    // edits show 1 and 127. Filling one from the other at start-up would fail here.
    QCOMPARE(window.store().AmpLow, 0u);
    QCOMPARE(window.store().AmpHigh, 128u);
    QCOMPARE(window.store().FilesOpened, 0);

    // The edits start in the system's colour, not yet white.
    const QColor system = QApplication::palette(window->Edit1).color(QPalette::Base);
    QCOMPARE(editColor(window->Edit1), system);
    QCOMPARE(editColor(window->Edit2), system);

    // Nothing drawn: the plot area shows the panel's white.
    QVERIFY(untouched(window.plot()));
    // Grabs the panel as rendered, children included, and samples every seventh pixel in both
    // directions. The outermost 2 pixels on each side are left out, so the panel's border may have
    // any colour.
    const QImage shown = window->Panel1->grab().toImage();
    for (int y = 0; y < shown.height(); y += 7)
        for (int x = 0; x < shown.width(); x += 7)
            if (QRect(2, 2, shown.width() - 4, shown.height() - 4).contains(x, y))
                QCOMPARE(QColor(shown.pixel(x, y)), QColor(Qt::white));

    QVERIFY(window.boxes.messages.isEmpty());
    QVERIFY(window.boxes.errors.isEmpty());
}

void WindowTest::componentGeometry_data()
{
    // The rectangles are relative to each widget's parent, as geometry() reports them, so the
    // plot's (2, 2) is an offset and not a place in the window.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(8, 5, 36, 36);
    QTest::newRow("SpeedButton2") << "SpeedButton2" << QRect(48, 5, 36, 36);
    QTest::newRow("SpeedButton3") << "SpeedButton3" << QRect(88, 5, 36, 36);
    QTest::newRow("SpeedButton4") << "SpeedButton4" << QRect(128, 5, 36, 36);
    QTest::newRow("SpeedButton5") << "SpeedButton5" << QRect(168, 5, 36, 36);
    QTest::newRow("Edit1") << "Edit1" << QRect(328, 1, 33, 21);
    QTest::newRow("Edit2") << "Edit2" << QRect(384, 1, 33, 21);
    QTest::newRow("Edit3") << "Edit3" << QRect(472, 0, 25, 21);
    QTest::newRow("Button2") << "Button2" << QRect(448, 0, 20, 20);
    QTest::newRow("Button1") << "Button1" << QRect(501, 0, 20, 20);
    // At the start size the layout step has already fitted the panel: 610 - 2 wide, ending above the status bar.
    QTest::newRow("Panel1") << "Panel1" << QRect(0, 45, 608, 416 - 19 - 45);
    QTest::newRow("PaintBox1") << "PaintBox1" << QRect(2, 2, 605, 416 - 19 - 45 - 3);
}

void WindowTest::componentGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, expected);
    Window window;
    // Built anew for each row because the pointers belong to this row's window. A row whose name
    // has no entry here makes at() throw, so a new row needs a new entry too.
    const std::map<QString, QWidget*> widgets {
        { "SpeedButton1", window->SpeedButton1 },
        { "SpeedButton2", window->SpeedButton2 },
        { "SpeedButton3", window->SpeedButton3 },
        { "SpeedButton4", window->SpeedButton4 },
        { "SpeedButton5", window->SpeedButton5 },
        { "Edit1", window->Edit1 },
        { "Edit2", window->Edit2 },
        { "Edit3", window->Edit3 },
        { "Button1", window->Button1 },
        { "Button2", window->Button2 },
        { "Panel1", window->Panel1 },
        { "PaintBox1", window->PaintBox1 },
    };
    // The check after this one uses isHidden(), which is about the widget's own hidden state;
    // isVisible() would also depend on whether its parents are shown.
    QCOMPARE(widgets.at(name)->geometry(), expected);
    // Only the fifth tool button is hidden.
    QCOMPARE(widgets.at(name)->isHidden(), name == "SpeedButton5");
}

void WindowTest::menuEntries()
{
    Window window;
    const QList<QAction*> top = window->MainMenu->actions();
    QCOMPARE(top.size(), 1);
    QCOMPARE(top.front()->text(), QStringLiteral("File"));
    QStringList texts;
    for (const QAction* entry : window->File1->actions())
        texts << entry->text();
    QCOMPARE(texts, QStringList({ "Open", "Save *.big", "Save *.spc", "Save *.amp", "Save *.eff", "Exit" }));

    // "Save *.amp" and "Save *.eff" do nothing: no dialog, no box, no status.
    window->Saveamp1->trigger();
    window->saveeff1->trigger();
    // The three dialog counters are added up so that one comparison covers them: any dialog shown
    // makes the sum differ from 0.
    QCOMPARE(window.openDialog->shown + window.saveBigDialog->shown + window.saveTextDialog->shown, 0);
    QVERIFY(window.boxes.messages.isEmpty() && window.boxes.errors.isEmpty());
    QCOMPARE(window->StatusBar1->text(), QString());
}

void WindowTest::noShortcutsNoHints()
{
    Window window;
    // Joins the menu bar's own actions to the File entries, so the title "File" is held to the
    // same rule as the entries below it.
    for (QAction* entry : window->File1->actions() + window->MainMenu->actions()) {
        QVERIFY2(entry->shortcut().isEmpty(), qPrintable(entry->text()));
        QVERIFY2(!entry->text().contains(u'&'), qPrintable(entry->text())); // no access letter
    }
    // findChildren searches the whole tree below the form, not only its direct children, so a hint
    // on a nested widget is found as well.
    for (QWidget* widget : window->findChildren<QWidget*>())
        QVERIFY2(widget->toolTip().isEmpty(), qPrintable(widget->metaObject()->className()));

    // Ctrl+O is sent to the form and then to an edit, because a focused edit gets a key before the
    // window does. Neither route may bring up the open dialog.
    QTest::keyClick(&window.form(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(window->Edit1, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(window.openDialog->shown, 0);
}

void WindowTest::focusOrder()
{
    Window window;
    // Focus arrives through window activation, which may need some turns of the event loop, so
    // this comparison is retried until it holds or times out. A plain QCOMPARE could look too
    // early.
    QTRY_COMPARE(QApplication::focusWidget(), window->Edit1);
    // The order is not left to right: Button1 comes before Button2 although it lies further right
    // (x 501 against 448). The last entry is Edit1 again, which proves that the chain closes.
    const QList<QWidget*> expected { window->Edit2, window->Edit3, window->Button1, window->Button2, window->Edit1 };
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus now, so each step starts where the
        // previous one ended, and one wrong step stops the test.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // Tool buttons, the panel and the plot take no focus: clicking them leaves it where it was.
    window->Edit2->setFocus();
    QTest::mouseClick(window->SpeedButton4, Qt::LeftButton);
    QTest::mouseClick(window->PaintBox1, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(QApplication::focusWidget(), window->Edit2);
    // The casts give the list a single element type; a braced list of different widget pointer
    // types would not compile in a range-for.
    for (QWidget* widget : { static_cast<QWidget*>(window->SpeedButton1), static_cast<QWidget*>(window->SpeedButton2),
             static_cast<QWidget*>(window->SpeedButton3), static_cast<QWidget*>(window->SpeedButton4),
             static_cast<QWidget*>(window->Panel1), static_cast<QWidget*>(window->PaintBox1),
             static_cast<QWidget*>(window->StatusBar1) })
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
}

void WindowTest::fonts()
{
    Window window;
    // pixelSize() returns -1 for a font set in points, so these checks also prove that the sizes
    // are given in pixels. The status bar and the menu bar below are compared by point size,
    // against the application's font.
    QCOMPARE(window->Edit1->font().pixelSize(), 11);
    QCOMPARE(window->Label3->font().pixelSize(), 11);
    QCOMPARE(window->PaintBox1->font().pixelSize(), 11);
    QCOMPARE(window->Button1->font().pixelSize(), 16);
    QCOMPARE(window->Button2->font().pixelSize(), 16);
    for (const QWidget* system :
        { static_cast<QWidget*>(window->StatusBar1), static_cast<QWidget*>(window->MainMenu) }) {
        QCOMPARE(system->font().family(), QApplication::font().family());
        QCOMPARE(system->font().pointSizeF(), QApplication::font().pointSizeF());
    }
    QCOMPARE(window->StatusBar1->height(), kStatusBarHeight);
    QVERIFY(window->StatusBar1->isSizeGripEnabled());
}

void WindowTest::layoutOuterSize_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QSize>("outer");
    // The rows fit one rule, taken separately for width and height: the larger of the measured
    // frame and the client size plus (8, 54). For the last row, 610 + 8 = 618 beats 612, while 480
    // beats 416 + 54 = 470, giving 618 x 480.
    QTest::newRow("no window manager: the window is its own frame")
        << QSize(610, 438) << QSize(610, 416) << QSize(618, 470);
    QTest::newRow("offscreen's 2-pixel frame") << QSize(614, 442) << QSize(610, 416) << QSize(618, 470);
    QTest::newRow("the designed frame") << QSize(618, 470) << QSize(610, 416) << QSize(618, 470);
    QTest::newRow("a thicker frame is measured") << QSize(630, 490) << QSize(610, 416) << QSize(630, 490);
    QTest::newRow("thin sides, tall caption") << QSize(612, 480) << QSize(610, 416) << QSize(618, 480);
}

void WindowTest::layoutOuterSize()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, client);
    QFETCH(QSize, outer);
    QCOMPARE(velofold::layoutOuterSize(frame, client), outer);
    // For an outer size of 618 x 470 this gives a panel of 608 x 352 and a plot of 605 x 349, the
    // same sizes that componentGeometry expects of the real window.
    QCOMPARE(panelSize(outer), outer - QSize(10, 118));
    QCOMPARE(paintBoxSize(outer), outer - QSize(13, 121));
}

void WindowTest::layoutFollowsResize_data()
{
    QTest::addColumn<QSize>("client");
    QTest::newRow("start size") << QSize(610, 416);
    QTest::newRow("larger") << QSize(1000, 700);
    QTest::newRow("smaller") << QSize(400, 200);
    // With a status bar of 19 pixels, a client height of 68 leaves 68 - 19 - 45 = 4 for the panel
    // and 4 - 3 = 1 for the plot. The next row's 66 leaves 2 for the panel, and the plot's -1 must
    // become 0.
    QTest::newRow("plot one pixel high") << QSize(300, 19 + 45 + 4);
    QTest::newRow("panel but no plot") << QSize(300, 19 + 45 + 2);
    QTest::newRow("as narrow as the window goes") << QSize(5, 300);
}

void WindowTest::layoutFollowsResize()
{
    QFETCH(QSize, client);
    Window window;
    window.store().FilesOpened = 1; // draw on every layout step, whatever the data
    // The table's client size excludes the menu bar, but the form's height includes it, so its
    // height is added here.
    window->resize(client.width(), client.height() + window->MainMenu->height());
    QApplication::processEvents();
    // The menu bar and the size grip set a minimum width; the rule holds for whatever width the window has.
    client.setWidth(window->width());

    // No window manager here: the designed frame is assumed, so the panel ends just above the status bar and
    // 2 pixels short of the right edge; the plot is 3 pixels smaller; nothing is ever negative.
    const int statusTop = window->StatusBar1->mapTo(&window.form(), QPoint(0, 0)).y()
        - window->centralWidget()->mapTo(&window.form(), QPoint(0, 0)).y();
    // statusTop is measured from the top of the central widget, the origin the panel's position
    // uses too. For a client of 610 x 416 it is 397, so the panel is 608 wide and 397 - 45 = 352
    // high.
    const QSize panel(std::max(client.width() - 2, 0), std::max(statusTop - 45, 0));
    QCOMPARE(window->Panel1->size(), panel);
    QCOMPARE(window->Panel1->pos(), QPoint(0, 45));
    QCOMPARE(window->PaintBox1->size(), QSize(std::max(panel.width() - 3, 0), std::max(panel.height() - 3, 0)));
    // A plot area with either side 0 counts as empty, and then the image must be 0 x 0, not merely
    // flat, for instance 295 x 0.
    QCOMPARE(window.plot().size(), window->PaintBox1->size().isEmpty() ? QSize(0, 0) : window->PaintBox1->size());
}

void WindowTest::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // The rows pin a rule based on character order: a full stop is added only when the last
    // character sorts after '.'. So '!' and '-' get none, '/', digits and Cyrillic letters do, and
    // an empty text has no last character to judge.
    QTest::newRow("conversion error") << "'x' is not a valid integer value"
                                      << "'x' is not a valid integer value.";
    QTest::newRow("empty stays empty") << ""
                                       << "";
    QTest::newRow("already ends with a full stop") << "Done."
                                                   << "Done.";
    QTest::newRow("'!' comes before '.'") << "Stop!"
                                          << "Stop!";
    QTest::newRow("'-' comes before '.'") << "a-"
                                          << "a-";
    QTest::newRow("'/' comes after '.'") << "a/"
                                         << "a/.";
    QTest::newRow("a digit") << "code 7"
                             << "code 7.";
    QTest::newRow("Cyrillic") << QString::fromUtf8("Ошибка") << QString::fromUtf8("Ошибка.");
}

void WindowTest::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(velofold::errorBoxText(message), shown);
}

void WindowTest::conversionErrorReachesErrorBox()
{
    Window window;
    window->Edit1->setFocus();
    window->Edit1->setText("");
    QTest::keyClick(window->Edit1, Qt::Key_Return);
    // The expected text ends with a full stop that the conversion message lacks; it is the one
    // errorBoxText adds.
    QCOMPARE(window.boxes.errors, QStringList { "'' is not a valid integer value." });
    // The program goes on: the next handler runs normally.
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    // Edit3 starts at "0", so "1" shows that the click was handled in full after the error. The
    // error count then stays at 1, as the click raised none of its own.
    QCOMPARE(window->Edit3->text(), QStringLiteral("1"));
    QCOMPARE(window.boxes.errors.size(), 1);
}

void WindowTest::errorBoxIsCaptionedWithTitle()
{
    std::unique_ptr<MessageBoxes> boxes = makeMessageBoxes();
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only the number of buttons is used once the box has closed; the pointers belong to the box
    // and must not be followed after that.
    QList<QAbstractButton*> buttons;
    // Queued before showError because that call returns only when the box is closed: the timer
    // fires inside the box's own event loop, reads the box and clicks OK. If no message box is
    // active, the variables keep their initial values and the comparisons below fail.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->buttons();
        box->button(QMessageBox::Ok)->click();
    });
    boxes->showError(velofold::errorBoxText("'' is not a valid integer value"));
    QCOMPARE(title, QStringLiteral("Velofold"));
    QCOMPARE(text, QStringLiteral("'' is not a valid integer value."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons.size(), 1);
}

// Anything a handler leaves uncaught is still shown, by the application's net at the event dispatch.
void WindowTest::errorEscapingToDispatchIsShown()
{
    // The cast is valid only while the running application object is a VelofoldApplication; a
    // plain QApplication here would be undefined behaviour.
    auto* application = static_cast<VelofoldApplication*>(QCoreApplication::instance());
    auto recording = std::make_unique<RecordingBoxes>();
    // The move below empties the unique_ptr, so a raw pointer is kept for reading the record. Use
    // it only before the second setBoxes call, which replaces these boxes.
    RecordingBoxes* boxes = recording.get();
    application->setBoxes(std::move(recording));

    class Throwing : public QObject {
    public:
        // Throws for the one event type the test sends and hands everything else to QObject, so
        // the receiver otherwise behaves normally.
        bool event(QEvent* event) override
        {
            if (event->type() == QEvent::User)
                throw std::runtime_error("broken handler");
            return QObject::event(event);
        }
    } receiver;
    QEvent event(QEvent::User);
    // sendEvent delivers at once, through the application's notify, so the exception is caught
    // there and the error is already recorded when this call returns. No event loop has to run.
    QCoreApplication::sendEvent(&receiver, &event);
    QCOMPARE(boxes->errors, QStringList { "broken handler." });
    // The application outlives this test, so the real boxes are put back for the tests that
    // follow.
    application->setBoxes(makeMessageBoxes());
}

void WindowTest::messageBoxesShowPlainText()
{
    const auto boxes = makeMessageBoxes();
    // The path holds markup that Qt's automatic text detection could take for rich text, showing a
    // heading instead of the file's name.
    const QString text = QStringLiteral("Error open file/data/<h1>HUGE</h1>.big");
    for (bool error : { false, true }) {
        QString shown;
        // Starts as AutoText so that the PlainText comparison fails if no box was ever found.
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            shown = box->text();
            format = box->textFormat();
            box->button(QMessageBox::Ok)->click();
        });
        // Both kinds of box are driven through the same timer, one per pass, and must keep the
        // text exactly as given.
        error ? boxes->showError(text) : boxes->showMessage(text);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown, text);
    }
}

namespace {

// The most memory this process has held, in kB, as the kernel counts it.
long peakMemoryKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The whole file is read in one go, since files under /proc report a size of 0 and a loop on
    // atEnd() would stop at once. The six characters of "VmHWM:" are cut off, the blanks trimmed,
    // and the number before the unit taken.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    // Reached when the kernel gives no such line. The caller compares the peak only when it is
    // above 0, so a system without this figure skips that check.
    return -1;
}

} // namespace

// Any size asked for (here the largest X11 allows) stays within the largest window: a plot image and a backing store
// of some 150 MB each, instead of 4 GB each. A window manager that ignores the limit still meets a bounded image.
void WindowTest::largestWindowBoundsMemory()
{
    Window window;
    window.store().FilesOpened = 1;
    window->resize(32767, 32767);
    QApplication::processEvents();
    QVERIFY(window->width() <= kLargestWindow.width() && window->height() <= kLargestWindow.height());
    QVERIFY(window.plot().width() <= kLargestWindow.width() && window.plot().height() <= kLargestWindow.height());
    // A lower bound is needed as well: a small or empty image would satisfy the limits above
    // without testing anything.
    QVERIFY(window.plot().width() > 6000);
    QVERIFY(!untouched(window.plot()));

    // Resizes the plot widget directly, past the limit on the window's own size, so the image has
    // to be bounded by itself.
    window->PaintBox1->resize(32767, 32767);
    QVERIFY(window->PaintBox1->image().width() <= kLargestWindow.width());
    QVERIFY(window->PaintBox1->image().height() <= kLargestWindow.height());
    // Read after both resizes so that it covers them. The figure is the highest for the whole
    // process, earlier tests included, and the bound of 1024 * 1024 kB is 1 GiB.
    const long peak = peakMemoryKb();
    if (peak > 0)
        QVERIFY2(peak < 1024 * 1024, qPrintable(QStringLiteral("peak %1 kB").arg(peak)));
}

void WindowTest::exitClosesWindow()
{
    Window window;
    window.store().Selecting = true; // nothing is asked, nothing saved
    window->Exit1->trigger();
    // Checked with no event processing in between, so Exit must have closed the window by the time
    // trigger() returns.
    QVERIFY(!window->isVisible());
    QVERIFY(window.boxes.messages.isEmpty());
    QCOMPARE(window.saveBigDialog->shown + window.saveTextDialog->shown, 0);
}

void WindowTest::toolPicturesKeepTheirDrawing_data()
{
    QTest::addColumn<ToolPicture>("picture");
    QTest::newRow("open") << ToolPicture::Open;
    QTest::newRow("save big") << ToolPicture::SaveBig;
    QTest::newRow("save spc") << ToolPicture::SaveSpc;
    QTest::newRow("save amp") << ToolPicture::SaveAmp;
    QTest::newRow("save eff") << ToolPicture::SaveEff;
}

// The bottom-left pixel's colour turns transparent everywhere: it must be the background, or a part of the
// drawing in that colour would vanish.
void WindowTest::toolPicturesKeepTheirDrawing()
{
    QFETCH(ToolPicture, picture);
    const QImage drawn = drawToolPicture(picture);
    QCOMPARE(drawn.size(), QSize(32, 32));
    // Pixel (0, 31) is the bottom-left corner of the 32 x 32 picture, whose colour
    // transparentPicture clears.
    QCOMPARE(drawn.pixel(0, 31), kPictureBackground);
    const QImage shown = transparentPicture(drawn);
    int painted = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const bool background = drawn.pixel(x, y) == kPictureBackground;
            // Holds both ways for each pixel: background must become fully transparent, and a
            // drawn pixel must not.
            QCOMPARE(qAlpha(shown.pixel(x, y)) == 0, background);
            painted += background ? 0 : 1;
        }
    // Without this, a picture of nothing but background would pass the loop. More than 200 of the
    // 1024 pixels must belong to the drawing.
    QVERIFY(painted > 200);
}

void WindowTest::iconUsesSixteenColours()
{
    for (int size : { 16, 32 }) {
        const QImage icon = drawApplicationIcon(size);
        QCOMPARE(icon.size(), QSize(size, size));
        // colorCount() gives the number of entries in the image's colour table, not the colours
        // actually painted. The set below gathers those, so an icon filled with a single colour
        // fails even if its table is full.
        QVERIFY(icon.colorCount() <= 16);
        QSet<QRgb> used;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                used.insert(icon.pixel(x, y));
        QVERIFY(used.size() >= 4); // tile light, tile shadow, hammer, outline
    }
}

// The test class is defined in this .cpp, so the moc output has to be included after it, as done
// below; without it the class's meta-object code, which lets Qt Test find the slots, would be
// undefined at link time.
VELOFOLD_APP_TEST_MAIN(WindowTest)
#include "window_test.moc"
