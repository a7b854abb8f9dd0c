// One whole session of the real window, driven as a user would with the mouse: open the .big files named on the
// command line, drag a window on the plot, step the shift both ways, switch the floor, save .big, .spc and .dat
// into the folder named by -o, and leave through File/Exit. Prints the process's peak resident memory. Run under
// a memory checker it proves one session clean; the benchmarks run it on a thousand files for the peak.
#include "apptest.h"

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace velofold;
using velofold::test::qstr;

long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int session(const std::filesystem::path& out, const QStringList& files)
{
    test::Window window;
    window.open(files);

    // Drag from a quarter to three quarters of the plot's width, then step the shift and switch the floor.
    PaintBox* plot = window->PaintBox1;
    const int y = plot->height() / 2;
    QTest::mousePress(plot, Qt::LeftButton, {}, QPoint(plot->width() / 4, y));
    QTest::mouseMove(plot, QPoint(plot->width() / 2, y));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, QPoint(plot->width() * 3 / 4, y));
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QTest::mouseClick(window->Button2, Qt::LeftButton);
    QTest::mouseClick(plot, Qt::RightButton, {}, QPoint(1, y));

    window.saveBigDialog->answer({ qstr(out / "session.big") });
    QTest::mouseClick(window->SpeedButton2, Qt::LeftButton);
    window.saveTextDialog->answer({ qstr(out / "session.spc") });
    QTest::mouseClick(window->SpeedButton3, Qt::LeftButton);
    window.saveTextDialog->answer({ qstr(out / "session.dat") });
    QTest::mouseClick(window->SpeedButton4, Qt::LeftButton);
    QApplication::processEvents();

    const bool loaded = window.store().FilesOpened == files.size();
    window->Exit1->trigger();
    QApplication::processEvents();

    for (const QString& text : window.boxes.messages + window.boxes.errors)
        std::fprintf(stderr, "velofold-session-probe: the window said: %s\n", qPrintable(text));
    if (!loaded || !window.boxes.messages.isEmpty() || !window.boxes.errors.isEmpty() || window->isVisible())
        return 1;
    std::printf("files %lld\npeak-rss-kib %ld\n", static_cast<long long>(files.size()), peakResidentKiB());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "-o") {
        std::fprintf(stderr, "usage: velofold-session-probe -o FOLDER FILE.big...\n");
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    VelofoldApplication application(argc, argv);
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QStringList files;
    for (int k = 3; k < argc; ++k)
        files << QString::fromLocal8Bit(argv[k]);
    return session(argv[2], files);
}
