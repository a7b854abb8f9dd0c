// The drawing module's drawing (figure.h) on Qt: the PNG plot, and the reports through Qt's PDF and SVG writers.
#include "figure.h"
#include "plotimage.h"
#include "reportwriter.h"

#include <exception>
#include <optional>

namespace velofold {

namespace {

    // Nothing may unwind into the tool across the module's edge: a failure crosses as its reason, after what.
    template <typename Work> Result<std::string> guarded(const char* what, Work work)
    {
        const auto failed = [&](const std::string& why) { return fail(std::string(what) + ": " + why); };
        try {
            return work();
        } catch (const std::exception& exception) {
            // This handler stands before the catch-all so that the exception's own text reaches
            // the reason.
            return failed(exception.what());
        } catch (...) {
            return failed("an unknown exception in the drawing module");
        }
    }

    // Turns a writer's missing bytes into a failure that starts with the same words as guarded's,
    // naming the format that was asked for.
    Result<std::string> written(std::optional<std::string> bytes, const char* what, ReportFormat format)
    {
        if (bytes)
            return std::move(*bytes);
        return fail(std::string(what) + ": "
            + (format == ReportFormat::Pdf ? "Qt's PDF writer made nothing" : "Qt's SVG writer made nothing"));
    }

    // One overload for each alternative of Figure. std::visit needs them all, so a new kind of
    // figure does not compile until it has an overload here.
    struct DrawOne {
        Result<std::string> operator()(const PlotPng& plot) const
        {
            constexpr const char* what = "cannot draw the PNG plot";
            return guarded(what, [&]() -> Result<std::string> {
                // plot is const, but its store is a reference to a store that can be changed, so
                // the margins can still be written back through it.
                std::optional<std::string> png = renderPlotPng(plot.store, plot.shift, plot.width, plot.height);
                if (!png)
                    return fail(std::string(what) + ": cannot encode the PNG plot");
                return std::move(*png);
            });
        }
        Result<std::string> operator()(const FoldReport& report) const
        {
            constexpr const char* what = "cannot make the report";
            return guarded(what,
                [&] { return written(renderReport(report.store, report.info, report.format), what, report.format); });
        }
        Result<std::string> operator()(const FitReport& report) const
        {
            constexpr const char* what = "cannot make the fit's report";
            return guarded(
                what, [&] { return written(renderFitReport(report.figure, report.format), what, report.format); });
        }
        Result<std::string> operator()(const TrendReport& report) const
        {
            constexpr const char* what = "cannot make the trend's figure";
            return guarded(
                what, [&] { return written(renderTrendReport(report.figure, report.format), what, report.format); });
        }
    };

    class QtDrawing final : public Drawing {
    public:
        Result<std::string> draw(const Figure& figure) const override { return std::visit(DrawOne {}, figure); }

        bool prepareThreads() const override
        {
            // The interface returns no reason here, so an exception becomes false, which tells the
            // caller not to draw plots from several threads at once.
            try {
                return preparePlotPng();
            } catch (...) {
                return false;
            }
        }
    };

} // namespace

} // namespace velofold

// The loader calls it through exactly this type (a call through another function type is undefined).
extern "C" __attribute__((visibility("default"))) const velofold::Drawing* velofold_drawing()
{
    // Built on the first call, which the language makes safe between threads, and kept until the
    // process ends. The caller gets a pointer to it and must not delete it. The object has no
    // fields, so its callers share no state through it.
    static const velofold::QtDrawing drawing;
    return &drawing;
}
