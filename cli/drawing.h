#pragma once

#include "pipeline/drawn.h"
#include "plot/fitreport.h"
#include "plot/report.h"
#include "plot/trendreport.h"
#include "store/store.h"

#include <string>

namespace velofold::cli {

// Whether this velofold-cli was built with its drawing (Qt).
bool drawingBuilt();

// The window's plot of the store as a PNG (renderPlotPng), drawn by the drawing module. The module, and Qt with it,
// is loaded on the first call only: a run that draws nothing never maps a Qt library.
Drawn drawPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height);

// Loads the drawing module and the libraries it needs, Qt's among them; false when it cannot.
bool loadDrawing();

// Loads the drawing module and starts Qt on the calling thread, ahead of the plots: true when drawPlotPng may then be
// called from any thread at once. False also when the module cannot be loaded; drawPlotPng then says why.
bool preparePlotPng();

// The labelled report of the store (renderReport) as a PDF or an SVG, drawn by the same module.
Drawn drawReport(const SpectrumStore& store, const ReportInfo& info, ReportFormat format);

// The figure of a fit (renderFitReport) as a PDF or an SVG, drawn by the same module.
Drawn drawFitReport(const FitFigure& figure, ReportFormat format);

// The figure of a series' fitted parameters (renderTrendReport) as a PDF or an SVG, drawn by the same module.
Drawn drawTrendReport(const TrendFigure& figure, ReportFormat format);

} // namespace velofold::cli
