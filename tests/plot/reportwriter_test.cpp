/*
 * Renders the run report and the fit report to SVG and PDF in memory and checks the bytes: the SVG
 * through an XML parser, the PDF by its header, end marker, fonts and page size. Two further tests
 * lay the reports out on a recording canvas that borrows the PDF painter's text measurements, then
 * pass it to expectLabelsClear. The run report's tests share one reduced store, built once for the
 * suite, and go through it with and without a calibration. The fit report's tests build a fresh
 * figure each.
 */
#include "fitfigures.h"
#include "reportchecks.h"

#include "plot/guiapplication.h"
#include "plot/recordingreportcanvas.h"
#include "plot/reportwriter.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velofold {
namespace {

    ReportInfo typicalInfo(bool calibrated)
    {
        ReportInfo info;
        // The second name holds &, < and >, which have to be escaped in the SVG. The caption is
        // expected to show both names without their directory.
        info.files = { "/data/run1.big", "/data/a&b <2>.big" };
        info.shiftChoice = ShiftChoice::Automatic;
        info.chi2PerDegree = 0.918;
        info.foldOffset = 3.02;
        info.windowChoice = WindowChoice::Best;
        info.significance = 290.35;
        info.version = "9.8.7";
        info.date = "2024-05-06 07:08 UTC";
        if (calibrated)
            info.calibration = test::simulatorCalibration();
        return info;
    }

    struct Svg {
        QString error;
        QString rootName;
        std::string text; // the texts of every <text>, one a line
    };

    // Malformed input doesn't throw: it leaves a message in error, beside whatever was read before
    // the fault.
    Svg parseSvg(const std::string& bytes)
    {
        Svg svg;
        QXmlStreamReader reader(QByteArray::fromStdString(bytes));
        while (!reader.atEnd()) {
            reader.readNext();
            // Only the first start element finds rootName empty, so nested elements can't
            // overwrite it.
            if (reader.isStartElement() && svg.rootName.isEmpty())
                svg.rootName = reader.name().toString();
            // Text inside nested elements counts too; without IncludeChildElements a child of
            // <text> would be reported as an error. The call also moves the reader on to the
            // closing tag.
            if (reader.isStartElement() && reader.name() == QLatin1String("text"))
                svg.text += reader.readElementText(QXmlStreamReader::IncludeChildElements).toStdString() + "\n";
        }
        // atEnd() also turns true on a parse error, so the loop's end alone doesn't show that the
        // document was well formed.
        if (reader.hasError())
            svg.error = reader.errorString();
        return svg;
    }

    class ReportWriter : public testing::Test {
    protected:
        // Simulating and reducing a run is done once. The raw pointer takes over ownership until
        // TearDownTestSuite deletes it; a change to the store in one test would be seen by the
        // next.
        static void SetUpTestSuite() { s_store = test::reducedSextet().release(); }
        static void TearDownTestSuite()
        {
            delete s_store;
            s_store = nullptr;
        }
        static SpectrumStore* s_store;
    };
    SpectrumStore* ReportWriter::s_store = nullptr;

    TEST_F(ReportWriter, SvgIsXmlHoldingTheCaption)
    {
        for (const bool calibrated : { false, true }) {
            SCOPED_TRACE(calibrated);
            const std::optional<std::string> bytes = renderReport(*s_store, typicalInfo(calibrated), ReportFormat::Svg);
            ASSERT_TRUE(bytes);
            const Svg svg = parseSvg(*bytes);
            EXPECT_TRUE(svg.error.isEmpty()) << svg.error.toStdString();
            EXPECT_EQ(svg.rootName, QLatin1String("svg"));
            // These follow from the fixtures: 46 to 65 are reducedSextet's default rows, and the
            // other figures come from typicalInfo.
            std::vector<std::string> wanted = { "2 files: run1.big, a&b <2>.big", "amplitude channels 46\u201365",
                "the best window: significance 290.35", "automatic", "fold offset 3.02 channels",
                "Velofold 9.8.7, 2024-05-06 07:08 UTC.", "Relative transmission", "Counts per channel",
                "Amplitude channel", "counts per channel: the mean of the 64 folded channels" };
            if (calibrated) {
                wanted.push_back("Velocity (mm/s)");
                wanted.push_back("0.000021 mm/s per channel");
                wanted.push_back("zero velocity at channel 255.500 \u00b1 0.034");
            } else {
                wanted.push_back("Folded channel");
                wanted.push_back("none; the spectrum's axis is in folded channels.");
            }
            std::string text = svg.text;
            // A phrase of the caption may be broken over several <text> elements, which parseSvg
            // puts on separate lines; with spaces instead, find can match across the break.
            std::replace(text.begin(), text.end(), '\n', ' ');
            for (const std::string& w : wanted)
                EXPECT_NE(text.find(w), std::string::npos) << w;
        }
    }

    TEST_F(ReportWriter, PdfIsAWholeDocumentWithEmbeddedText)
    {
        for (const bool calibrated : { false, true }) {
            SCOPED_TRACE(calibrated);
            const std::optional<std::string> bytes = renderReport(*s_store, typicalInfo(calibrated), ReportFormat::Pdf);
            ASSERT_TRUE(bytes);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // test of the prefix.
            EXPECT_EQ(bytes->rfind("%PDF-", 0), 0u);
            const std::size_t end = bytes->rfind("%%EOF");
            // npos is the largest size_t and would pass the comparison below, hence the stop here.
            ASSERT_NE(end, std::string::npos);
            // The marker has five characters, so at most three bytes, such as a line ending, may
            // follow it.
            EXPECT_GE(end, bytes->size() - 8);
            // A prefix of the keys under which a PDF embeds font programs (FontFile, FontFile2,
            // FontFile3).
            EXPECT_NE(bytes->find("/FontFile"), std::string::npos);
            // A4 landscape in points of 1/72 inch.
            EXPECT_NE(bytes->find("/MediaBox [0 0 842.000000 595.000000]"), std::string::npos);
            // 512 markers with their error bars, the curves and some 80 texts.
            EXPECT_GT(bytes->size(), 20000u);
        }
    }

    // The recording canvas's fixed metrics stand for a font; the writers' own font must keep the labels apart too.
    TEST_F(ReportWriter, NothingCoversALabelInTheWritersFont)
    {
        // Qt needs its application object before fonts can be measured.
        ensureGuiApplication();
        for (const bool calibrated : { false, true }) {
            SCOPED_TRACE(calibrated);
            QByteArray sink;
            QBuffer buffer(&sink);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter pdf(&buffer);
            // 720 dots per inch are ten to a point, which goes with the 10.0 given to the canvas
            // below.
            pdf.setResolution(720);
            // Declared after the device, so it is destroyed, and ends its painting, while the
            // writer and buffer still exist.
            QPainter painter(&pdf);
            // Serves only to measure text: the report is drawn on the recording canvas, whose
            // callback refers to this one and so must not outlive it.
            PainterReportCanvas writer(painter, kReportPageWidth, kReportPageHeight, 10.0);
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight,
                [&](const std::string& text, const ReportFont& font) { return writer.MeasureText(text, font); });
            drawReport(*s_store, typicalInfo(calibrated), canvas);
            test::expectLabelsClear(canvas);
        }
    }

    TEST(FitReportWriter, PdfAndSvgOfTheSameFigure)
    {
        FitFigure figure = test::sextetAndDoubletFigure();
        // Characters that XML reserves, in a label that must come back unchanged from the parser.
        figure.sites[1].label = "site2 a&b <doublet>";
        const std::optional<std::string> svgBytes = renderFitReport(figure, ReportFormat::Svg);
        ASSERT_TRUE(svgBytes);
        const Svg svg = parseSvg(*svgBytes);
        EXPECT_TRUE(svg.error.isEmpty()) << svg.error.toStdString();
        EXPECT_EQ(svg.rootName, QLatin1String("svg"));
        std::string text = svg.text;
        std::replace(text.begin(), text.end(), '\n', ' ');
        // Qt writes a run of Greek apart, so "Residual (σ)" is two texts.
        for (const char* wanted : { "Velocity relative to alpha-iron (mm/s)", "site2 a&b <doublet>", "site1 sextet",
                 "Residual (", "Velofold 9.8.7, 2024-05-06 07:08 UTC." })
            EXPECT_NE(text.find(wanted), std::string::npos) << wanted;

        const std::optional<std::string> pdf = renderFitReport(figure, ReportFormat::Pdf);
        ASSERT_TRUE(pdf);
        EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
        EXPECT_NE(pdf->find("/MediaBox [0 0 842.000000 595.000000]"), std::string::npos);
        // The figure's date, 2024-05-06 07:08, with zero seconds; the pattern stops there and
        // leaves the time zone's notation open.
        EXPECT_NE(pdf->find("/CreationDate (D:20240506070800"), std::string::npos);
        EXPECT_GE(pdf->rfind("%%EOF"), pdf->size() - 8);
        // Made again, the same bytes: the figure's date stands in for the moment.
        EXPECT_EQ(renderFitReport(figure, ReportFormat::Pdf), pdf);
        // To look at it: VELOFOLD_FIT_FIGURE=/some/file.pdf.
        if (const char* look = std::getenv("VELOFOLD_FIT_FIGURE"))
            std::ofstream(look, std::ios::binary) << *pdf;
    }

    TEST(FitReportWriter, NothingCoversALabelInTheWritersFont)
    {
        ensureGuiApplication();
        // The same layout must hold for both numbers of channels.
        for (const int channels : { 512, 4096 }) {
            QByteArray sink;
            QBuffer buffer(&sink);
            buffer.open(QIODevice::WriteOnly);
            QPdfWriter pdf(&buffer);
            pdf.setResolution(720);
            QPainter painter(&pdf);
            PainterReportCanvas writer(painter, kReportPageWidth, kReportPageHeight, 10.0);
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight,
                [&](const std::string& text, const ReportFont& font) { return writer.MeasureText(text, font); });
            drawFitReport(test::sextetAndDoubletFigure(channels), canvas);
            test::expectLabelsClear(canvas);
        }
    }

    TEST(FitReportWriter, AFigureOfOtherLengthsThrowsForTheModuleToReport)
    {
        FitFigure figure = test::sextetAndDoubletFigure();
        // One value short of the figure's other series, which must raise an exception instead of
        // giving a partial report.
        figure.model.pop_back();
        EXPECT_THROW(renderFitReport(figure, ReportFormat::Svg), std::invalid_argument);
    }

} // namespace
} // namespace velofold
