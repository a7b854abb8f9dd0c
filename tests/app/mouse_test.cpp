// Choosing the amplitude window with the mouse: drags and the right-button floor toggle (the channel mapping
// itself is tested in tests/plot/mapping_test.cpp).
// Mouse events go through the window system's path, so the press's implicit grab and the double clicks are Qt's own.
#define QTEST_QPA_MOUSE_HANDLING
#include "apptest.h"
#include "byhand.h"

#include "store/reduction.h"
#include "testutil.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>

#include <cmath>
#include <cstring>

using namespace velofold;
using namespace velofold::test;

namespace {

const QColor kWhite(255, 255, 255);
const QColor kYellow(255, 255, 0);

// Where a drag point lies: on a channel of the plot, or at a fixed offset from an edge.
enum class At { Channel, LeftOfMargin, OutsideLeft, RightOfPlot, OutsideRight };

struct Point {
    At at;
    int channel = 0;
};

int xOf(const Window& window, Point point)
{
    const SpectrumStore& store = window.store();
    switch (point.at) {
    case At::Channel: // the pixel nearest to the channel; the plot is wide enough for it to map back exactly
        return store.PlotLeft + int(std::lround(point.channel * double(store.PlotRight - store.PlotLeft) / 128.0));
    case At::LeftOfMargin:
        return store.LeftMargin - 3;
    case At::OutsideLeft:
        return -40;
    case At::RightOfPlot:
        return store.PlotRight + 5;
    case At::OutsideRight:
        return window->PaintBox1->width() + 40;
    }
    return 0;
}

void drag(Window& window, Point from, Point to)
{
    const int y = window->PaintBox1->height() / 2;
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, from), y));
    QTest::mouseMove(window->PaintBox1, QPoint((xOf(window, from) + xOf(window, to)) / 2, y));
    QTest::mouseRelease(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, to), y));
}

// A release that no press on the plot came before (the press went to a dialog that has closed since), delivered
// as Qt delivers it to the widget under the mouse.
void releaseOnly(Window& window, int x)
{
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(x, 10), window->PaintBox1->mapToGlobal(QPointF(x, 10)),
        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window->PaintBox1, &release);
}

std::unique_ptr<SpectrumStore> copyOf(const SpectrumStore& store)
{
    auto copy = makeStore();
    std::memcpy(static_cast<void*>(copy.get()), &store, sizeof(SpectrumStore));
    return copy;
}

} // namespace

Q_DECLARE_METATYPE(Point)

class MouseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void drags_data();
    void drags();
    void pressAloneOnlySetsLowerBound();
    void releaseWithoutPress();
    void rightButtonTogglesFloor();
    void middleButtonDoesNothing();
    void doubleClickIsTwoClicks();
    void labelFollowsMouse_data();
    void labelFollowsMouse();
    void noFileLoaded();
    void badShiftDuringRelease();

private:
    TempDir m_dir;
};

void MouseTest::initTestCase() { writeRun(m_dir / "run.big", 31); }

void MouseTest::drags_data()
{
    QTest::addColumn<Point>("from");
    QTest::addColumn<Point>("to");
    QTest::addColumn<uint>("low");
    QTest::addColumn<uint>("high");
    // After an Open the window is 1 .. 128.
    QTest::newRow("left to right") << Point { At::Channel, 20 } << Point { At::Channel, 70 } << 20u << 70u;
    QTest::newRow("right to left") << Point { At::Channel, 70 } << Point { At::Channel, 20 } << 20u << 70u;
    QTest::newRow("one x: one channel") << Point { At::Channel, 45 } << Point { At::Channel, 45 } << 45u << 45u;
    QTest::newRow("release right of the plot") << Point { At::Channel, 30 } << Point { At::RightOfPlot } << 30u << 128u;
    QTest::newRow("release outside, right") << Point { At::Channel, 30 } << Point { At::OutsideRight } << 30u << 128u;
    QTest::newRow("release outside, left: upper bound kept")
        << Point { At::Channel, 30 } << Point { At::OutsideLeft } << 30u << 128u;
    QTest::newRow("press left of the margin: lower bound kept")
        << Point { At::LeftOfMargin } << Point { At::Channel, 60 } << 1u << 60u;
    QTest::newRow("press at channel 0") << Point { At::Channel, 0 } << Point { At::Channel, 3 } << 0u << 3u;
    QTest::newRow("press right of the plot, release outside")
        << Point { At::RightOfPlot } << Point { At::OutsideRight } << 128u << 128u;
}

void MouseTest::drags()
{
    QFETCH(Point, from);
    QFETCH(Point, to);
    QFETCH(uint, low);
    QFETCH(uint, high);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QVERIFY(window.store().PlotRight - window.store().PlotLeft >= 256);
    window->Edit3->setText("2");
    window->Edit1->setFocus();

    drag(window, from, to);

    QCOMPARE(window.store().AmpLow, low);
    QCOMPARE(window.store().AmpHigh, high);
    QCOMPARE(window->Edit1->text(), QString::number(low));
    QCOMPARE(window->Edit2->text(), QString::number(high));
    QCOMPARE(editColor(window->Edit1), kWhite);
    QCOMPARE(editColor(window->Edit2), kWhite);
    QVERIFY(!window.store().Selecting);
    QCOMPARE(QApplication::focusWidget(), window->Edit1); // the plot takes no focus

    // Reduced with the new window and the shift text, then drawn.
    const std::vector<std::uint64_t> folded = foldedByDefinition(window.store().SumMatrix, 2, int(low), int(high));
    QVERIFY(std::equal(folded.begin(), folded.end(), std::begin(window.store().FoldedSpectrum)));
    QCOMPARE(window.store().AmplitudeSpectrum[0], window.store().AmplitudeSpectrum[1]);
}

// Nothing is reduced or drawn on the press: the plot shows the previous window until the release.
void MouseTest::pressAloneOnlySetsLowerBound()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    const auto before = copyOf(window.store());
    const QImage plot = window.plot();
    const int y = window->PaintBox1->height() / 2;
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::Channel, 90 }), y));
    QTest::mouseMove(window->PaintBox1, QPoint(xOf(window, { At::Channel, 100 }), y));
    QCOMPARE(window.store().AmpLow, 90u);
    QVERIFY(window.store().Selecting);
    before->AmpLow = 90;
    before->Selecting = true;
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window.plot(), plot);
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
}

// A left release with no press before it still orders, writes, reduces and draws, keeping the upper bound.
void MouseTest::releaseWithoutPress()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    window.store().AmpLow = 100; // as a press outside the plot would have left it, e.g. before an Open abandoned it
    window.store().AmpHigh = 10;
    releaseOnly(window, xOf(window, { At::Channel, 60 }));
    QCOMPARE(window.store().AmpLow, 10u);
    QCOMPARE(window.store().AmpHigh, 100u);
    QCOMPARE(window->Edit1->text(), QStringLiteral("10"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("100"));
}

void MouseTest::rightButtonTogglesFloor()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    const std::uint64_t autoMin = window.store().FoldMin;
    QVERIFY(autoMin > 0);
    const QImage plot = window.plot();
    std::uint64_t folded[kHalf];
    std::memcpy(folded, window.store().FoldedSpectrum, sizeof folded);

    // Also in the middle of a left drag: the drag goes on afterwards.
    const int y = 30;
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::Channel, 40 }), y));
    QTest::mousePress(window->PaintBox1, Qt::RightButton, {}, QPoint(xOf(window, { At::Channel, 50 }), y));
    QVERIFY(!window.store().FoldAutoMin);
    QCOMPARE(window.store().FoldMin, std::uint64_t(0)); // redrawn with the zero floor
    QVERIFY(window.plot() != plot);
    QVERIFY(std::memcmp(folded, window.store().FoldedSpectrum, sizeof folded) == 0); // not reduced
    QCOMPARE(window.store().AmpHigh, 128u);
    QVERIFY(window.store().Selecting);

    const QImage zeroFloor = window.plot();
    QTest::mouseRelease(window->PaintBox1, Qt::RightButton, {}, QPoint(xOf(window, { At::Channel, 50 }), y));
    QCOMPARE(window.plot(), zeroFloor);
    QVERIFY(window.store().Selecting);
    QTest::mouseRelease(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::Channel, 60 }), y));
    QCOMPARE(window.store().AmpLow, 40u);
    QCOMPARE(window.store().AmpHigh, 60u);

    QTest::mouseClick(window->PaintBox1, Qt::RightButton, {}, QPoint(10, y));
    QVERIFY(window.store().FoldAutoMin);
    QVERIFY(window.store().FoldMin > 0);
}

void MouseTest::middleButtonDoesNothing()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    const auto before = copyOf(window.store());
    const QImage plot = window.plot();
    QTest::mouseClick(window->PaintBox1, Qt::MiddleButton, {}, QPoint(xOf(window, { At::Channel, 70 }), 40));
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window.plot(), plot);
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
}

void MouseTest::doubleClickIsTwoClicks()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QTest::mouseDClick(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::Channel, 33 }), 40));
    QCOMPARE(window.store().AmpLow, 33u);
    QCOMPARE(window.store().AmpHigh, 33u);
    QVERIFY(!window.store().Selecting);

    // Two right presses: the floor flips twice.
    QTest::mouseDClick(window->PaintBox1, Qt::RightButton, {}, QPoint(10, 40));
    QVERIFY(window.store().FoldAutoMin);
}

void MouseTest::labelFollowsMouse_data()
{
    QTest::addColumn<Point>("at");
    QTest::addColumn<QString>("label");
    QTest::newRow("on channel 77") << Point { At::Channel, 77 } << "current: 77";
    QTest::newRow("left of the plot") << Point { At::LeftOfMargin } << "current: 0";
    QTest::newRow("right of the plot") << Point { At::RightOfPlot } << "current: 128";
}

void MouseTest::labelFollowsMouse()
{
    QFETCH(Point, at);
    QFETCH(QString, label);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    QTest::mouseMove(window->PaintBox1, QPoint(xOf(window, at), 50));
    QCOMPARE(window->Label3->text(), label);

    // While a drag is under way the label follows outside the plot too.
    QTest::mousePress(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::Channel, 64 }), 50));
    QTest::mouseMove(window->PaintBox1, QPoint(xOf(window, { At::OutsideLeft }), 50));
    QCOMPARE(window->Label3->text(), QStringLiteral("current: 0"));
    QTest::mouseMove(window->PaintBox1, QPoint(xOf(window, { At::OutsideRight }), 50));
    QCOMPARE(window->Label3->text(), QStringLiteral("current: 128"));
    QTest::mouseRelease(window->PaintBox1, Qt::LeftButton, {}, QPoint(xOf(window, { At::OutsideRight }), 50));
    QVERIFY(window->Label3->width() >= window->Label3->sizeHint().width()); // grows with its text
}

void MouseTest::noFileLoaded()
{
    Window window;
    const auto before = copyOf(window.store());
    drag(window, { At::Channel, 10 }, { At::Channel, 50 });
    QTest::mouseClick(window->PaintBox1, Qt::RightButton, {}, QPoint(100, 40));
    before->PlotRight = 1; // the moves raised it: no draw has set the geometry yet
    QVERIFY(sameState(window.store(), *before));
    QCOMPARE(window.store().PlotRight, 1);
    QCOMPARE(window->Edit1->text(), QStringLiteral("1"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("127"));
    QVERIFY(untouched(window.plot()));

    // With the geometry at 0 the label shows 0 at x <= 0 and 128 at any x >= 1.
    for (const auto& [x, text] :
        { std::pair { 0, "current: 0" }, std::pair { 1, "current: 128" }, std::pair { 300, "current: 128" } }) {
        QTest::mouseMove(window->PaintBox1, QPoint(x, 40));
        QCOMPARE(window->Label3->text(), QString::fromUtf8(text));
    }
}

// The reduction fails on the release: the edits already show the new bounds but stay yellow, nothing is drawn,
// and the selection stays open so that the next release sets the upper bound again.
void MouseTest::badShiftDuringRelease()
{
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    const QImage plot = window.plot();
    window->Edit3->setText("--1");
    drag(window, { At::Channel, 80 }, { At::Channel, 25 });

    QCOMPARE(window.boxes.errors, QStringList { "'--1' is not a valid integer value." });
    QCOMPARE(window->Edit1->text(), QStringLiteral("25"));
    QCOMPARE(window->Edit2->text(), QStringLiteral("80"));
    QCOMPARE(editColor(window->Edit1), kYellow);
    QCOMPARE(editColor(window->Edit2), kYellow);
    QCOMPARE(window.plot(), plot);
    QVERIFY(window.store().Selecting);

    window->Edit3->setText("0");
    releaseOnly(window, xOf(window, { At::Channel, 100 }));
    QCOMPARE(window.store().AmpLow, 25u);
    QCOMPARE(window.store().AmpHigh, 100u);
    QCOMPARE(editColor(window->Edit1), kWhite);
    QVERIFY(!window.store().Selecting);
}

VELOFOLD_APP_TEST_MAIN(MouseTest)
#include "mouse_test.moc"
