#pragma once

#include "plot/report.h"
#include "plot/reportcanvas.h"

#include <string>
#include <vector>

namespace velofold {

// Quantities measured on a row of runs, each drawn against one x shared by all: plain numbers, the plot room knows
// nothing of fits.
struct TrendFigure {
    struct Panel {
        std::string title; // the quantity and its unit, drawn above its frame
        // One entry per point; a point without a finite x or value is left out, a sigma that is not positive and
        // finite gives it no error bar.
        std::vector<double> x;
        std::vector<double> value;
        std::vector<double> sigma;
        // A line through the panel, point to point (a value every run shares, a law fitted to the points); none when
        // empty. Its points without a finite x and y are left out.
        std::vector<double> curveX;
        std::vector<double> curveY;
    };
    std::vector<Panel> panels;
    std::string xTitle;
    bool wholeX = false; // x counts something: ticks only on whole numbers
    // Caption paragraphs after the figure's own; names in them are escaped by whoever fills them.
    std::vector<std::string> caption;
    std::string version;
    std::string date;
};

// Where the figure put things, for the tests.
struct TrendReportLayout {
    struct Panel {
        RectF frame;
        ReportAxis x;
        ReportAxis y;
        std::size_t points = 0; // drawn
    };
    std::vector<Panel> panels;
};

// A grid of panels, one per quantity in the order given, each with its points and their 1-sigma error bars, and the
// caption beneath, on the canvas's whole surface. A figure without panels says so in an empty frame. Throws
// std::invalid_argument when a panel's values or sigmas are not as many as its x: a caller's fault.
TrendReportLayout drawTrendReport(const TrendFigure& figure, ReportCanvas& canvas);

} // namespace velofold
