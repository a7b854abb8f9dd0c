#include "fold.h"

#include "plotsize.h"

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/reduction.h"
#include "text/strtoint.h"
#ifdef VELOFOLD_WITH_DRAWING
#include "drawing.h"
#endif

#include <cstdio>
#include <memory>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";
    constexpr const char* kAutoShift = "auto";

    struct UsageError {
        std::string message;
    };

    void parseWindow(const std::string& text, SpectrumStore& store)
    {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            throw UsageError { "--window: '" + text + "' is not of the form L:R" };
        try {
            // Typed bounds are kept as their unsigned two's complement; the reduction orders and clamps them.
            store.AmpLow = std::uint32_t(StrToInt(std::string_view(text).substr(0, colon)));
            store.AmpHigh = std::uint32_t(StrToInt(std::string_view(text).substr(colon + 1)));
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--window: ") + error.what() };
        }
    }

    bool writeOutput(const std::string& path, const std::string& bytes, const std::string& what)
    {
        if (path.empty())
            return true;
        if (path == kStdout) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "velofold-cli: cannot write the %s to standard output\n", what.c_str());
                return false;
            }
            return true;
        }
        const FileResult result = WriteFile(path, bytes.data(), bytes.size());
        if (!result)
            std::fprintf(stderr, "velofold-cli: %s\n", result.message.c_str());
        return result.ok;
    }

    int fold(const FoldOptions& options)
    {
        const int toStdout = int(options.spcPath == kStdout) + int(options.datPath == kStdout)
            + int(options.bigPath == kStdout) + int(options.pngPath == kStdout);
        if (toStdout > 1)
            throw UsageError { "only one output may go to standard output" };
        const std::optional<PlotSize> plotSize = parsePlotSize(options.pngSize);
        if (!plotSize)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
#ifndef VELOFOLD_WITH_DRAWING
        if (!options.pngPath.empty())
            throw UsageError { "--png: this velofold-cli was built without its drawing (no Qt)" };
#endif
        const bool autoShift = options.shift == kAutoShift;
        std::int32_t shift = 0;
        try {
            if (!autoShift)
                shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--shift: ") + error.what() + ", nor auto" };
        }

        auto store = std::make_unique<SpectrumStore>();
        if (const FileResult loaded = LoadMatrixFiles(*store, options.files); !loaded) {
            std::fprintf(stderr, "velofold-cli: %s\n", loaded.message.c_str());
            return 1;
        }
        parseWindow(options.window, *store);
        FoldShiftFit fit;
        if (autoShift) {
            fit = findFoldShift(*store);
            shift = fit.shift;
        }
        Reduce(*store, std::to_string(shift));
        BestWindow best;
        if (options.bestWindow) {
            best = findBestWindow(*store);
            if (best.found) {
                store->AmpLow = best.low;
                store->AmpHigh = best.high;
                Reduce(*store, std::to_string(shift));
            } else {
                std::fprintf(stderr, "velofold-cli: no amplitude window has a positive baseline; keeping %u:%u\n",
                    store->AmpLow, store->AmpHigh);
            }
        }

        const std::string big(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes);
        if (!writeOutput(options.bigPath, big, ".big matrix")
            || !writeOutput(options.spcPath, FormatSpectrumText(*store), ".spc spectrum")
            || !writeOutput(options.datPath, FormatAmplitudeTable(*store), ".dat table"))
            return 1;
#ifdef VELOFOLD_WITH_DRAWING
        if (!options.pngPath.empty()) {
            store->FoldAutoMin = !options.zeroFloor;
            const PlotPng png = drawPlotPng(*store, std::to_string(shift), plotSize->width, plotSize->height);
            if (!png.bytes) {
                std::fprintf(stderr, "velofold-cli: %s\n", png.error.c_str());
                return 1;
            }
            if (!writeOutput(options.pngPath, *png.bytes, "PNG plot"))
                return 1;
        }
#endif

        if (toStdout == 0) {
            std::uint64_t total = 0;
            for (std::uint64_t count : store->FoldedSpectrum)
                total += count;
            std::printf("files: %d\nwindow: %u %u\n", store->FilesOpened, store->AmpLow, store->AmpHigh);
            if (options.bestWindow) {
                if (best.found)
                    std::printf("significance: %.3f\n", best.significance);
                else
                    std::printf("significance: none\n");
            }
            std::printf("shift: %d\n", shift);
            if (autoShift)
                std::printf("chi2: %.3f\nfold-offset: %.2f\n", fit.chi2PerDegree, fit.foldOffset);
            std::printf("folded-counts: %llu\n", static_cast<unsigned long long>(total));
        }
        return 0;
    }

} // namespace

CLI::App* addFoldCommand(CLI::App& app, FoldOptions& options)
{
    CLI::App* command
        = app.add_subcommand("fold", "Sum .big runs, fold them over an amplitude window and write results");
    command->add_option("FILE.big", options.files, "Runs to sum (all of one measurement)")->required();
    command->add_option("-w,--window", options.window, "Amplitude window L:R, as typed bounds (default 1:128)");
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: the shift that best aligns the two halves (default 0)");
    command->add_flag("--best-window", options.bestWindow,
        "Fold over the amplitude window whose area stands out most from its baseline noise");
    command->add_option("--spc", options.spcPath, "Write the folded spectrum (.spc); - for standard output");
    command->add_option("--dat", options.datPath, "Write the amplitude table (.dat); - for standard output");
    command->add_option("--big", options.bigPath, "Write the shifted working matrix (.big); - for standard output");
    command->add_option("--png", options.pngPath, "Write the window's plot as a PNG image; - for standard output");
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plot in pixels (default 800x500)");
    command->add_flag("--zero-floor", options.zeroFloor,
        "Start the folded spectrum's scale at 0 instead of its minimum, as after a right click on the plot");
    return command;
}

int runFold(const FoldOptions& options)
{
    try {
        return fold(options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "velofold-cli: %s\n", error.message.c_str());
        return 2;
    }
}

} // namespace velofold::cli
