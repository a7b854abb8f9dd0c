#include "clirunner.h"
#include "sim/simulate.h"
#include "testutil.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velofold {
namespace {

    // The texts of every <text> of an SVG, joined by spaces; empty with the parser's complaint when it is not XML.
    std::string svgText(const std::string& bytes, std::string* error)
    {
        // Text gathered before a parse error is still returned, so finding a word in it doesn't
        // show that the document is well formed; the caller has to look at the error too. That is
        // written only on failure, so the caller passes in an empty string.
        std::string text;
        QXmlStreamReader reader(QByteArray::fromStdString(bytes));
        // atEnd() also turns true after an error, so broken input ends the loop.
        while (!reader.atEnd()) {
            reader.readNext();
            // A label may be split into child elements. Their text is included, as by default the
            // reader treats a child inside the element as an error. The space added after each
            // label keeps neighbours from running together.
            if (reader.isStartElement() && reader.name() == QLatin1String("text"))
                text += reader.readElementText(QXmlStreamReader::IncludeChildElements).toStdString() + " ";
        }
        if (reader.hasError())
            *error = reader.errorString().toStdString();
        return text;
    }

    class ReportOption : public testing::Test {
    protected:
        void SetUp() override
        {
            auto matrix = std::make_unique<test::MatrixBox>();
            // The 3 is the shift of the run: the automatic search is expected to find 3 channels,
            // and a calibration made from this run is reported as made at shift 3.
            simulateRun({ 1, 3, 50'000'000, LinePattern::Sextet }, matrix->m);
            test::writeMatrix(m_dir / "run.big", matrix->m);
        }
        std::string path(const char* name) const { return (m_dir / name).string(); }

        test::TempDir m_dir;
    };

    TEST_F(ReportOption, WritesTheFormatItsExtensionNames)
    {
        struct Case {
            const char* name;
            std::vector<std::string> options;
            const char* file;
            std::vector<std::string> caption; // SVG only
        };
        // The first two cases tell a typed shift from one that was searched for, which the caption
        // has to say. FOLD.PDF shows that the case of the extension doesn't matter; its caption
        // list is empty because only an SVG's text is read.
        const Case cases[] = {
            { "svg_typed", { "--shift", "3" }, "fold.svg",
                { "1 file: run.big", "3 channels, typed.", "amplitude channels 1\u2013128, typed.", "Velofold " } },
            { "svg_automatic_best", { "--shift", "auto", "--best-window" }, "fold.svg",
                { "3 channels, automatic", "fold offset", "the best window: significance" } },
            { "pdf_upper_case", { "--shift", "3" }, "FOLD.PDF", {} },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args { "fold", path("run.big"), "--report", path(c.file) };
            args.insert(args.end(), c.options.begin(), c.options.end());
            const test::CliRun run = test::runCli(m_dir, args);
            ASSERT_EQ(run.code, 0) << run.err;
            // The report adds nothing to what fold prints.
            std::vector<std::string> plain { "fold", path("run.big") };
            // The same options without --report, so that any difference in the output comes from
            // the report.
            plain.insert(plain.end(), c.options.begin(), c.options.end());
            EXPECT_EQ(run.out, test::runCli(m_dir, plain).out);

            const std::string bytes = test::readBytes(path(c.file));
            // This comparison does mind the case, but the only upper-case name is the PDF, which
            // belongs in the other branch.
            if (std::string(c.file).ends_with(".svg")) {
                std::string error;
                const std::string text = svgText(bytes, &error);
                EXPECT_EQ(error, "");
                for (const std::string& wanted : c.caption)
                    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
            } else {
                // rfind from position 0 can match only at the very start, where a PDF has its
                // header. The size is a lower bound that a document with nothing drawn in it
                // should not reach.
                EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
                EXPECT_GT(bytes.size(), 20000u);
            }
        }
    }

    // With a calibration the spectrum's axis is in mm/s and the caption names the file and its figures; without,
    // the axis stays in folded channels.
    TEST_F(ReportOption, CalibrationPutsTheSpectrumInMillimetresPerSecond)
    {
        // The calibration is made from the very run that is folded next, so the automatic shift of
        // both agrees.
        ASSERT_EQ(test::runCli(m_dir, { "calibrate", "-o", path("cal.txt"), path("run.big") }).code, 0);
        const test::CliRun run = test::runCli(m_dir,
            { "fold", "--shift", "auto", "--calibration", path("cal.txt"), "--report", path("cal.svg"),
                path("run.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        std::string error;
        const std::string calibrated = svgText(test::readBytes(path("cal.svg")), &error);
        EXPECT_EQ(error, "");
        for (const char* wanted : { "Velocity (mm/s)", "cal.txt", "mm/s per channel" })
            EXPECT_NE(calibrated.find(wanted), std::string::npos) << wanted;
        // The velocity label has to replace the channel label, not stand beside it. The fold
        // without a calibration then checks the reverse.
        EXPECT_EQ(calibrated.find("Folded channel"), std::string::npos);

        ASSERT_EQ(
            test::runCli(m_dir, { "fold", "--shift", "auto", "--report", path("plain.svg"), path("run.big") }).code, 0);
        const std::string plain = svgText(test::readBytes(path("plain.svg")), &error);
        EXPECT_NE(plain.find("Folded channel"), std::string::npos);
        EXPECT_EQ(plain.find("Velocity (mm/s)"), std::string::npos);
    }

    TEST_F(ReportOption, OtherExtensionsAreUsageErrorsAndUnwritablePathsFailures)
    {
        // No usable extension means no format to choose: fold.pdf.txt shows that only the last one
        // counts, and "-" has none at all.
        for (const char* name : { "fold.png", "fold", "fold.pdf.txt", "-" }) {
            // The dash is passed as it is; joined to the folder it would be an ordinary file name
            // and test something else.
            const std::string target = std::string(name) == "-" ? name : path(name);
            const test::CliRun run = test::runCli(m_dir, { "fold", path("run.big"), "--report", target });
            EXPECT_EQ(run.code, 2) << name;
            EXPECT_NE(run.err.find("--report"), std::string::npos) << run.err;
            // Nothing printed and no file made: the extension is refused before the fold shows any
            // result. For "-" the check below makes sure that no file of that name appears.
            EXPECT_EQ(run.out, "") << name;
            EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
        }
        // The extension is valid here, so this is a failure to write, with code 1, and not a usage
        // error.
        const test::CliRun run = test::runCli(m_dir, { "fold", path("run.big"), "--report", path("missing/fold.svg") });
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find("missing/fold.svg"), std::string::npos) << run.err;
    }

    // Runs a second apart, in a time zone of their own: the PDF's creation date is the report's, not the clock's.
    // Several, as Qt's hashes, seeded at random per process, would order the PDF's fonts one of two ways.
    TEST_F(ReportOption, SourceDateEpochMakesTheSameReportAgain)
    {
        for (const char* format : { "svg", "pdf" }) {
            SCOPED_TRACE(format);
            // 86400 seconds after the epoch is midnight UTC on 2 January 1970. In TZ the sign is
            // reversed, so IST-5:30 lies five and a half hours ahead of UTC, and a date taken in
            // local time would read 05:30.
            const std::string before = "SOURCE_DATE_EPOCH=86400 TZ=IST-5:30";
            std::vector<std::string> made;
            // If two orders were equally likely, six processes would all agree by chance only once
            // in 32 times.
            for (int k = 0; k < 6; ++k) {
                // One pause is enough: it puts the first report and all later ones in different
                // seconds, the finest step of a PDF's date.
                if (k == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                // Every report has a name of its own, so the equality below also means that the
                // output's name is not part of its contents.
                const std::string name = path((std::to_string(k) + "." + format).c_str());
                const test::CliRun run
                    = test::runCliRedirected(m_dir, { "fold", path("run.big"), "--report", name }, {}, before);
                ASSERT_EQ(run.code, 0) << run.err;
                made.push_back(test::readBytes(name));
            }
            const std::string& bytes = made[0];
            for (std::size_t k = 1; k < made.size(); ++k)
                EXPECT_TRUE(made[k] == bytes) << "report " << k << " differs from the first";
            if (std::string(format) == "svg") {
                std::string error;
                EXPECT_NE(svgText(bytes, &error).find("1970-01-02 00:00 UTC"), std::string::npos);
            } else {
                // 86400 s after the epoch, in the form QPdfWriter writes with a zone offset of as many bytes.
                EXPECT_NE(bytes.find("/CreationDate (D:19700102000000+00'00')"), std::string::npos);
            }
        }
    }

    // --report drew the velocity axis of a calibration made at another shift without a word, where --table warned.
    TEST_F(ReportOption, ACalibrationMadeAtAnotherShiftIsReported)
    {
        ASSERT_EQ(test::runCli(m_dir, { "calibrate", "-o", path("iron.cal"), path("run.big") }).code, 0);
        // The rotation is named, as the fit's refusal names it: 512 is the rotation 0.
        for (const char* shift : { "0", "512" }) {
            const test::CliRun run = test::runCli(m_dir,
                { "fold", "--shift", shift, "--calibration", path("iron.cal"), "--report", path("r.svg"),
                    path("run.big") });
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_NE(
                run.err.find("warning: the calibration was made at shift 3, this fold uses 0\n"), std::string::npos)
                << run.err;
        }
    }

    // fit --report: the figure of the best fit, its sites named and its parameters in the caption, as an SVG that
    // parses; a usage error and an output onto an input are refused before anything is fitted.
    TEST_F(ReportOption, FitDrawsTheBestFitWithItsParameters)
    {
        ASSERT_EQ(test::runCli(m_dir, { "calibrate", "-o", path("iron.cal"), path("run.big") }).code, 0);
        ASSERT_EQ(test::runCli(m_dir,
                      { "simulate", "--seed", "7", "--shift", "3", "--site", "doublet:is=0.35,qs=0.7,width=0.3", "-o",
                          path("sample.big") })
                      .code,
            0);
        const test::CliRun run = test::runCli(m_dir,
            { "fit", "--calibration", path("iron.cal"), "--model", "doublet", "--report", path("fit.svg"), "--name",
                "site1=Fe3+ <b>", "--json", path("fit.json"), path("sample.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // The site's name in the summary, the JSON and the figure's legend and caption, beside its number.
        EXPECT_NE(run.out.find("\nsite1.type: doublet\nsite1.name: Fe3+ <b>\n"), std::string::npos) << run.out;
        EXPECT_NE(test::readBytes(m_dir / "fit.json").find("\"site-names\": [\"Fe3+ <b>\"],"), std::string::npos);
        std::string error;
        const std::string text = svgText(test::readBytes(m_dir / "fit.svg"), &error);
        EXPECT_EQ(error, "");
        for (const char* expected : { "Fe3+ <b> (site1 doublet): isomer-shift", "relative to alpha-iron", "(counts",
                 "widths are full widths at half maximum (FWHM)" })
            EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
        EXPECT_NE(text.find("Fe3+ <b> (site1 doublet)"), text.rfind("Fe3+ <b> (site1 doublet)"))
            << "legend and caption";
        // Every value with its unit, the total area as the summary prints it.
        const test::CliRun printed = test::runCli(
            m_dir, { "fit", "--calibration", path("iron.cal"), "--model", "doublet", path("sample.big") });
        const std::string total = printed.out.substr(printed.out.find("total-area: ") + 12, 6);
        for (const std::string& expected : { std::string("baseline-counts [0-9.]+ \u00b1 [0-9.e-]+ counts"),
                 std::string("area 1.0000 \u00b1 0 of the total area"),
                 "Total absorption area " + total + " \u00b1 [0-9.e-]+ mm/s" })
            EXPECT_TRUE(std::regex_search(text, std::regex(expected))) << expected << " in " << text;
        // The caption's figures against what the run was simulated with, within 3 of their printed sigmas.
        const struct {
            const char* name;
            double truth;
        } truths[] = { { "isomer-shift", 0.35 }, { "quadrupole-splitting", 0.7 }, { "width", 0.3 } };
        for (const auto& t : truths) {
            SCOPED_TRACE(t.name);
            std::smatch found;
            const std::regex figure(std::string("[ :]") + t.name + "\\s+(-?[0-9.]+)\\s+\u00b1\\s+([0-9.e-]+) mm/s");
            ASSERT_TRUE(std::regex_search(text, found, figure)) << text;
            double value = 0.0;
            double sigma = 0.0;
            const std::string valueText = found[1].str();
            const std::string sigmaText = found[2].str();
            ASSERT_EQ(std::from_chars(valueText.data(), valueText.data() + valueText.size(), value).ec, std::errc());
            ASSERT_EQ(std::from_chars(sigmaText.data(), sigmaText.data() + sigmaText.size(), sigma).ec, std::errc());
            EXPECT_GT(sigma, 0.0);
            EXPECT_LT(std::fabs(value - t.truth), 3.0 * sigma) << value << " +- " << sigma;
        }

        const struct {
            const char* name;
            std::vector<std::string> args;
            int code;
        } refused[] = {
            { "not a figure's extension", { "--report", path("fit.png") }, 2 },
            { "onto the calibration", { "--report", path("iron.cal") }, 2 },
            { "both to standard output", { "--report", "/dev/stdout", "--json", "-" }, 2 },
        };
        const std::string calibration = test::readBytes(m_dir / "iron.cal");
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = { "fit", "--calibration", path("iron.cal"), "--model", "doublet" };
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(path("sample.big"));
            const test::CliRun refusal = test::runCli(m_dir, args);
            EXPECT_EQ(refusal.code, c.code) << refusal.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir / "fit.png"));
        }
        EXPECT_EQ(test::readBytes(m_dir / "iron.cal"), calibration);
    }

} // namespace
} // namespace velofold
