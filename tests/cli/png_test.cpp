#include "clirunner.h"
#include "files/bigfile.h"
#include "plot/drawplot.h"
#include "plot/qtcanvas.h"
#include "store/reduction.h"
#include "testutil.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace velofold {
namespace {

    // The streams are kept as bytes, since standard output may be a PNG. The code is -1 for a
    // process that crashed, a value no normal exit gives on Linux.
    struct CliRun {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };

    CliRun runCli(
        const QStringList& args, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QString::fromLocal8Bit(test::cliPath()), args);
        // QProcess reads both pipes while it waits, so a child that prints much doesn't stall on a
        // full pipe.
        process.waitForFinished(60000);
        return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError() };
    }

    std::string readFile(const QString& path) { return test::readBytes(path.toStdString()); }

    class PngOutput : public testing::Test {
    protected:
        void SetUp() override
        {
            // A fatal failure in SetUp keeps gtest from running the test's body, so no test goes
            // on without its folder or its run.
            ASSERT_TRUE(m_dir.isValid());
            // Rows of a falling pulse-height spectrum, each with two dips mirrored about the middle of the row.
            auto store = std::make_unique<SpectrumStore>();
            for (int r = 0; r < 128; ++r) {
                for (int c = 0; c < kColumns; ++c) {
                    // Distance from the middle of the row: columns kHalf - 1 and kHalf both give
                    // 0, and column 0 gives kHalf - 1. Each dip therefore appears once in either
                    // half.
                    const int k = c < kHalf ? kHalf - 1 - c : c - kHalf;
                    // The first dip takes 20% at k = 150 and half of that at k = 158; the second
                    // takes 10% at k = 380.
                    const double dip
                        = 1.0 - 0.2 / (1.0 + std::pow((k - 150) / 8.0, 2)) - 0.1 / (1.0 + std::pow((k - 380) / 8.0, 2));
                    // The base falls from 5000 in row 0 to 1190 in row 127, so the value stays
                    // positive for the unsigned conversion. The added 0 to 16 counts keep the two
                    // halves from being exact mirror images.
                    store->WorkMatrix[r][c] = std::uint32_t((5000 - 30 * r) * dip + (r * 7 + c * 13) % 17);
                }
            }
            ASSERT_TRUE(SaveMatrixFile(*store, path("run.big")));
        }

        std::string path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)).toStdString(); }
        QString qpath(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

        // The window's picture after opening the run, with the margins its Open left, then narrowing the window.
        QImage expected(int width, int height, std::uint32_t low, std::uint32_t high, bool autoMin) const
        {
            auto store = std::make_unique<SpectrumStore>();
            EXPECT_TRUE(LoadMatrixFiles(*store, { path("run.big") }));
            // A new QImage has undefined pixels, so it is filled before anything is drawn. The
            // format is also the one the decoded PNG is converted to.
            QImage image(width, height, QImage::Format_RGB32);
            image.fill(Qt::white);
            QtCanvas canvas(image, plotFont());
            // This first pass is needed even though the second one draws over it: it leaves the
            // margins of the full run. Without it the margins would come from the narrowed window,
            // and the case with --window 30:60 would expect another picture.
            Reduce(*store, "3");
            DrawPlot(*store, canvas);
            // The range and the floor are set before the second reduction, which has to work with
            // them.
            store->AmpLow = low;
            store->AmpHigh = high;
            store->FoldAutoMin = autoMin;
            Reduce(*store, "3");
            DrawPlot(*store, canvas);
            return image;
        }

        QTemporaryDir m_dir;
    };

    TEST_F(PngOutput, IsTheWindowsDrawing)
    {
        struct Case {
            const char* name;
            QStringList options;
            int width, height;
            std::uint32_t low, high;
            bool autoMin;
        };
        // Each row pairs options with the values expected() must put in the store to match them:
        // --window 30:60 is low 30 and high 60, and --zero-floor is autoMin false. Leading zeros
        // leave a number decimal: 0300 is 300.
        const Case cases[] = {
            { "default size", {}, 800, 500, 1, 128, true },
            { "given size", { "--size", "1000x640" }, 1000, 640, 1, 128, true },
            { "leading zeros, few and many", { "--size", "0300x000000200" }, 300, 200, 1, 128, true },
            { "zero floor", { "--zero-floor" }, 800, 500, 1, 128, false },
            { "narrow window keeps the margins of the open", { "--window", "30:60" }, 800, 500, 30, 60, true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The typed shift 3 is the "3" that expected() reduces with; the two must change
            // together.
            QStringList args { "fold", "--shift", "3", "--png", qpath("plot.png"), qpath("run.big") };
            args << c.options;
            const CliRun run = runCli(args);
            ASSERT_EQ(run.code, 0) << run.err.toStdString();
            const QImage png(qpath("plot.png"));
            ASSERT_FALSE(png.isNull());
            EXPECT_EQ(png.size(), QSize(c.width, c.height));
            // QImage finds images of different formats unequal whatever their pixels, so the PNG
            // is converted first.
            EXPECT_TRUE(
                png.convertToFormat(QImage::Format_RGB32) == expected(c.width, c.height, c.low, c.high, c.autoMin));
        }
    }

    TEST_F(PngOutput, DashWritesThePngAloneToStandardOutput)
    {
        const CliRun run = runCli({ "fold", "--png", "-", "--size", "300x200", qpath("run.big") });
        ASSERT_EQ(run.code, 0) << run.err.toStdString();
        // Any text printed ahead of the picture would spoil the signature a PNG starts with, and
        // the decoding would fail.
        const QImage png = QImage::fromData(run.out, "PNG");
        ASSERT_FALSE(png.isNull());
        EXPECT_EQ(png.size(), QSize(300, 200));
        // Two outputs can't share one stream, so asking for both is a usage error.
        EXPECT_EQ(runCli({ "fold", "--png", "-", "--spc", "-", qpath("run.big") }).code, 2);
    }

    // Qt's libraries are loaded with the drawing, only for a plot: a fold without one spends no time on them.
    TEST_F(PngOutput, OnlyAPlotLoadsQt)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Makes the glibc loader report on standard error the libraries it looks for and
        // initialises.
        environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs"));
        const CliRun plain = runCli({ "fold", "--spc", qpath("out.spc"), qpath("run.big") }, environment);
        ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
        // Guards the next check: if the loader had been silent, the absence of "libQt" would prove
        // nothing. The plot run below shows that the name does appear once Qt is loaded.
        EXPECT_TRUE(plain.err.contains("calling init")) << "the loader reported nothing";
        EXPECT_FALSE(plain.err.contains("libQt")) << plain.err.toStdString();
        const CliRun plot = runCli({ "fold", "--png", qpath("plot.png"), qpath("run.big") }, environment);
        ASSERT_EQ(plot.code, 0);
        EXPECT_TRUE(plot.err.contains("libQt6Gui"));
    }

    TEST_F(PngOutput, BadSizesAndUnwritablePaths)
    {
        // A zero side, a missing side, a sign, a side too large, a letter among the digits and a
        // capital X as separator: all are usage errors, and the message has to name the option.
        for (const char* size : { "0x100", "100", "x100", "100x", "100x-5", "20000x100", "12ax100", "100X100" }) {
            const CliRun run = runCli({ "fold", "--png", qpath("plot.png"), "--size", size, qpath("run.big") });
            EXPECT_EQ(run.code, 2) << size;
            EXPECT_TRUE(run.err.contains("--size")) << run.err.toStdString();
        }
        // The arguments are valid here and only the folder is missing, so the code is 1, not 2.
        const CliRun run = runCli({ "fold", "--png", qpath("missing/plot.png"), qpath("run.big") });
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.contains("missing/plot.png")) << run.err.toStdString();
    }

    // Qt sets the C library's locale from the environment when the drawing starts; the numbers printed after it and
    // the files written keep their ".".
    TEST_F(PngOutput, NumbersKeepThePointUnderACommaLocale)
    {
        const test::CommaLocale& locale = test::commaLocale();
        if (!locale.skip.empty())
            GTEST_SKIP() << locale.skip;
        const QStringList args { "fold", "--shift", "auto", "--best-window", "--dat", qpath("o.dat"), "--png",
            qpath("plot.png"), qpath("run.big") };
        const CliRun plain = runCli(args);
        ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
        // Read before the second run, which writes its table over the same file.
        const std::string plainTable = readFile(qpath("o.dat"));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LOCPATH tells glibc where to look for the locale, and LC_ALL overrides the other locale
        // variables the environment may hold.
        environment.insert("LOCPATH", QString::fromStdString(locale.folder));
        environment.insert("LC_ALL", QString::fromStdString(locale.name));
        const CliRun comma = runCli(args, environment);
        ASSERT_EQ(comma.code, 0) << comma.err.toStdString();
        // Shows that the output has a computed figure in it. The check for commas further down is
        // needed besides the equality, which would also hold if both runs printed them.
        EXPECT_TRUE(comma.out.contains("chi2: ")) << comma.out.toStdString();
        EXPECT_EQ(comma.out, plain.out);
        EXPECT_FALSE(comma.out.contains(',')) << comma.out.toStdString();
        EXPECT_EQ(readFile(qpath("o.dat")), plainTable);
    }

    TEST_F(PngOutput, SeriesDrawsEveryRunAsFoldDrawsItAlone)
    {
        // Counts of different sizes give labels, and so margins, of different widths, and the narrow window keeps
        // those of the open: a thread's earlier run must lend nothing to a later one.
        auto store = std::make_unique<SpectrumStore>();
        ASSERT_TRUE(LoadMatrixFiles(*store, { path("run.big") }));
        // Six runs on at most two threads, so at least one thread has to draw several and could
        // carry something over.
        QStringList series { "series", "--png", "--size", "400x300", "--shift", "3", "--window", "30:60", "--jobs", "2",
            "--out-dir", qpath("series") };
        // Factors of 1000 and 1 stand side by side twice, so counts of about 5000 and 5 million
        // follow each other. The largest product is near 5 million, well within 32 bits.
        const std::uint32_t scales[] = { 1000, 1, 30, 1, 1000, 7 };
        for (std::size_t k = 0; k < std::size(scales); ++k) {
            // A new copy each time, so that the factors apply to the original counts and don't
            // multiply up.
            auto scaled = std::make_unique<SpectrumStore>(*store);
            for (auto& row : scaled->WorkMatrix)
                for (std::uint32_t& count : row)
                    count *= scales[k];
            const std::string name = "run" + std::to_string(k) + ".big";
            ASSERT_TRUE(SaveMatrixFile(*scaled, path(name.c_str())));
            series << qpath(name.c_str());
        }
        const CliRun run = runCli(series);
        ASSERT_EQ(run.code, 0) << run.err.toStdString();
        for (std::size_t k = 0; k < std::size(scales); ++k) {
            SCOPED_TRACE(k);
            const std::string name = "run" + std::to_string(k);
            // A process of its own for each run, which can have nothing left from an earlier one.
            // The options must be the same as those of the series.
            const CliRun alone = runCli({ "fold", "--png", qpath("alone.png"), "--size", "400x300", "--shift", "3",
                "--window", "30:60", qpath((name + ".big").c_str()) });
            ASSERT_EQ(alone.code, 0) << alone.err.toStdString();
            QFile drawn(qpath(("series/" + name + ".png").c_str()));
            QFile expected(qpath("alone.png"));
            ASSERT_TRUE(drawn.open(QIODevice::ReadOnly));
            ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
            EXPECT_TRUE(drawn.readAll() == expected.readAll());
        }
    }

    // The pixels QPainter paints for text in the plot font, without antialiasing, inside its cell of top-left (x, y):
    // an independent drawing of the number a label should show.
    std::set<std::pair<int, int>> paintedLabel(const std::string& text, int x, int y, QSize size)
    {
        QFont font = plotFont();
        font.setStyleStrategy(QFont::NoAntialias);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        const QFontMetrics metrics(font, &image);
        {
            QPainter painter(&image);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(x, y + metrics.ascent(), QString::fromStdString(text));
        }
        std::set<std::pair<int, int>> ink;
        const int width = metrics.horizontalAdvance(QString::fromStdString(text));
        for (int py = std::max(y, 0); py < std::min(y + metrics.height(), size.height()); ++py)
            for (int px = std::max(x, 0); px < std::min(x + width, size.width()); ++px)
                if (image.pixel(px, py) != qRgb(255, 255, 255))
                    ink.insert({ px, py });
        return ink;
    }

    // The label's ink in the plot, and what the expected ink is there: a curve drawn after the labels may cross one,
    // and its pixels (neither white nor black) are left out of both.
    std::pair<std::set<std::pair<int, int>>, std::set<std::pair<int, int>>> inkInCell(
        const QImage& png, const std::set<std::pair<int, int>>& expected, int x, int y, int width, int height)
    {
        std::set<std::pair<int, int>> drawn;
        std::set<std::pair<int, int>> painted;
        for (int py = std::max(y, 0); py < std::min(y + height, png.height()); ++py)
            for (int px = std::max(x, 0); px < std::min(x + width, png.width()); ++px) {
                const QRgb pixel = png.pixel(px, py);
                if (pixel != qRgb(0, 0, 0) && pixel != qRgb(255, 255, 255))
                    continue;
                if (pixel == qRgb(0, 0, 0))
                    drawn.insert({ px, py });
                if (expected.count({ px, py }))
                    painted.insert({ px, py });
            }
        return { drawn, painted };
    }

    // The numbers a plot prints, worked out by hand for runs of 100s·n counts with one folded channel (200) of 60s·n:
    // every other channel folds 127 rows of two columns, 127 · 200 · n, the dip 127 · 120 · n, and every measured row
    // holds 1022 · 100 · n + 2 · 60 · n. An 800x500 plot has its frame from row 20 to 480, eight scale steps a side;
    // each label is found where the layout puts it (the margins from the widths of the largest labels) and compared,
    // pixel for pixel, with QPainter's own drawing of the expected number. Drawn alone by fold, and by series on two
    // threads, where the plots wait for Qt.
    TEST_F(PngOutput, LabelsShowTheHandWorkedNumbers)
    {
        const std::uint32_t scales[] = { 1, 3, 7, 40 };
        QStringList series { "series", "--png", "--jobs", "2", "--out-dir", qpath("labelled") };
        for (const std::uint32_t n : scales) {
            auto store = std::make_unique<SpectrumStore>();
            for (int r = 0; r < 128; ++r)
                for (int c = 0; c < kColumns; ++c)
                    store->WorkMatrix[r][c] = (c == kHalf - 1 - 200 || c == kHalf + 200) && r >= 1 ? 60 * n : 100 * n;
            const std::string name = "flat" + std::to_string(n) + ".big";
            ASSERT_TRUE(SaveMatrixFile(*store, path(name.c_str())));
            series << qpath(name.c_str());
        }
        const CliRun drawn = runCli(series);
        ASSERT_EQ(drawn.code, 0) << drawn.err.toStdString();

        QFont font = plotFont();
        font.setStyleStrategy(QFont::NoAntialias);
        const QImage device(1, 1, QImage::Format_RGB32);
        const QFontMetrics metrics(font, &device);
        const auto widthOf
            = [&](const std::string& text) { return metrics.horizontalAdvance(QString::fromStdString(text)); };
        const int cy = metrics.height();
        for (const std::uint32_t n : scales) {
            SCOPED_TRACE(testing::Message() << "counts of " << 100 * n);
            const std::string name = "flat" + std::to_string(n);
            const CliRun alone = runCli({ "fold", "--png", qpath("alone.png"), qpath((name + ".big").c_str()) });
            ASSERT_EQ(alone.code, 0) << alone.err.toStdString();
            const std::string foldMax = std::to_string(127 * 200 * n);
            const std::string foldMid = std::to_string(127 * 160 * n);
            const std::string foldMin = std::to_string(127 * 120 * n);
            const std::string ampMax = std::to_string(102320 * n);
            const int left = widthOf(foldMax) + 10;
            const int right = 800 - (widthOf(ampMax) + 10);
            const int top = 20;
            const int bottom = 480;
            const auto yOf = [&](int m) { return bottom - 5 - m * (bottom - top - 10) / 8 - cy / 2; };
            struct Label {
                std::string text;
                int x, y;
            };
            const Label labels[] = {
                { foldMax, left - widthOf(foldMax) - 5, yOf(8) },
                { foldMid, left - widthOf(foldMid) - 5, yOf(4) },
                { foldMin, left - widthOf(foldMin) - 5, yOf(0) },
                { ampMax, right + 5, yOf(8) },
                { "512", right - widthOf("512") / 2, bottom + cy / 2 - 4 },
                { "128", right - widthOf("128") / 2, top - 8 - cy / 2 },
            };
            for (const QString& file : { qpath("alone.png"), qpath(("labelled/" + name + ".png").c_str()) }) {
                SCOPED_TRACE(file.toStdString());
                const QImage png = QImage(file).convertToFormat(QImage::Format_RGB32);
                ASSERT_EQ(png.size(), QSize(800, 500));
                for (const Label& label : labels) {
                    SCOPED_TRACE(label.text);
                    const auto expected = paintedLabel(label.text, label.x, label.y, png.size());
                    const auto [drawn, painted] = inkInCell(png, expected, label.x, label.y, widthOf(label.text), cy);
                    EXPECT_GT(painted.size(), expected.size() * 3 / 4); // few crossed by a curve
                    EXPECT_EQ(drawn, painted);
                }
            }
        }
    }

} // namespace
} // namespace velofold
