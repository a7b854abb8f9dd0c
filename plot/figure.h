#pragma once

#include "plot/fitreport.h"
#include "plot/report.h"
#include "plot/trendreport.h"
#include "store/store.h"
#include "text/result.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace velofold {

// The figures a drawing makes, each with what it is drawn from; the drawing only reads them, except the plot, which
// writes the margins it drew with back to the store as the window's draw does.
struct PlotPng {
    SpectrumStore& store;
    std::int32_t shift; // the store's fold: the margins come from a reduction at it over every row
    int width;
    int height;
};
struct FoldReport {
    const SpectrumStore& store;
    const ReportInfo& info;
    ReportFormat format;
};
struct FitReport {
    const FitFigure& figure;
    ReportFormat format;
};
struct TrendReport {
    const TrendFigure& figure;
    ReportFormat format;
};
using Figure = std::variant<PlotPng, FoldReport, FitReport, TrendReport>;

// What turns a figure into a file's bytes. The drawing on Qt lives in a module of velofold-cli of its own, so that a
// run that draws nothing loads no Qt; a build without Qt has a NullDrawing in its place. Never throws: a failure
// comes back as its reason, written for the user.
class Drawing {
public:
    virtual ~Drawing() = default;
    virtual Result<std::string> draw(const Figure& figure) const = 0;
    // Readies the drawing on the calling thread, which must be the one that starts Qt: true when draw may then be
    // called for plots from any thread at once.
    virtual bool prepareThreads() const = 0;
};

// A drawing that cannot draw, and says why for every figure.
class NullDrawing final : public Drawing {
public:
    explicit NullDrawing(std::string why)
        : m_why(std::move(why))
    {
    }
    Result<std::string> draw(const Figure&) const override { return fail(m_why); }
    bool prepareThreads() const override { return false; }

private:
    std::string m_why;
};

// The name of the drawing module's one entry point, extern "C" const Drawing* velofold_drawing(): its drawing, kept
// for the process.
inline constexpr const char* kDrawingFactory = "velofold_drawing";

} // namespace velofold
