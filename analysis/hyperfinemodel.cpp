/*
 * Computes the counts of a folded spectrum, and on request their derivatives, from one flat
 * parameter vector. The layout says which entry belongs to which site, and later calls read the
 * vector through it, so both must come from the same model. For the whole model the lines are
 * prepared once per call, then evaluated at each point. The per-site functions go through
 * absorptionLines instead and leave the baseline out.
 */
#include "hyperfinemodel.h"

#include <algorithm>
#include <numbers>

namespace velofold {

// Turns the slot list round, so that a site's parameter leads to its place in the vector. An index
// left at -1 means the site has no such parameter.
ModelLayout modelLayout(const SiteModel& model)
{
    ModelLayout layout;
    layout.model = model;
    layout.slots = parameterSlots(model);
    layout.sites.resize(model.sites.size());
    for (int i = 0; i < int(layout.slots.size()); ++i) {
        const ParameterSlot& slot = layout.slots[std::size_t(i)];
        // Slots without a site get no index here; modelCounts reads the baseline straight from
        // p[0] to p[2].
        if (slot.site < 0)
            continue;
        ModelLayout::SiteIndices& site = layout.sites[std::size_t(slot.site)];
        switch (slot.kind) {
        case ParameterKind::IsomerShift:
            site.isomerShift = i;
            break;
        case ParameterKind::QuadrupoleSplitting:
        case ParameterKind::QuadrupoleShift:
            site.splitting = i;
            break;
        case ParameterKind::HyperfineField:
            site.field = i;
            break;
        case ParameterKind::LineRatio:
            site.lineRatio = i;
            break;
        case ParameterKind::Width:
            site.width = i;
            break;
        case ParameterKind::Area:
            site.area = i;
            break;
        default:
            break;
        }
    }
    layout.count = int(layout.slots.size());
    return layout;
}

namespace {

    // One line at the current parameters, with what its derivatives need.
    struct Line {
        double centre;
        double width;
        double depth; // d_l
        double perArea; // d d_l / d A
        double perRatio; // d d_l / d R
        double perSplitting; // d c_l / d splitting
        double perField;
        int isomerShift, splitting, field, lineRatio, widthIndex, area;
    };

    std::vector<Line> prepareLines(const ModelLayout& layout, const double* p)
    {
        std::vector<Line> lines;
        for (int s = 0; s < int(layout.sites.size()); ++s) {
            const ModelLayout::SiteIndices& at = layout.sites[std::size_t(s)];
            const SiteType type = layout.model.sites[std::size_t(s)];
            const double ratio = at.lineRatio >= 0 ? p[at.lineRatio] : kPowderLineRatio;
            const int count = lineCount(type);
            // A line's weight is linear in the ratio R: base + perRatio * R. Dividing by the
            // site's sum makes the shares add up to 1, so the ratio moves absorption between lines
            // and leaves the site's area alone.
            double baseSum = 0.0;
            double ratioSum = 0.0;
            for (int l = 0; l < count; ++l) {
                const LineGeometry g = lineGeometry(type, l);
                baseSum += g.base;
                ratioSum += g.perRatio;
            }
            const double total = baseSum + ratioSum * ratio;
            const double width = p[at.width];
            const double perShare = 2.0 / (std::numbers::pi * width);
            for (int l = 0; l < count; ++l) {
                const LineGeometry g = lineGeometry(type, l);
                const double share = (g.base + g.perRatio * ratio) / total;
                // Quotient rule, as the total depends on the ratio too. With weights 3, R and 1,
                // each twice, at R = 2 the total is 12 and the slopes are -6/144, 8/144 and
                // -2/144: they cancel, as shares with a fixed sum must.
                const double shareByRatio
                    = (g.perRatio * total - (g.base + g.perRatio * ratio) * ratioSum) / (total * total);
                Line line;
                line.centre = p[at.isomerShift] + (at.splitting >= 0 ? g.perSplitting * p[at.splitting] : 0.0)
                    + (at.field >= 0 ? g.perField * p[at.field] : 0.0);
                line.width = width;
                line.perArea = share * perShare;
                line.depth = p[at.area] * line.perArea;
                line.perRatio = p[at.area] * shareByRatio * perShare;
                line.perSplitting = g.perSplitting;
                line.perField = g.perField;
                line.isomerShift = at.isomerShift;
                line.splitting = at.splitting;
                line.field = at.field;
                line.lineRatio = at.lineRatio;
                line.widthIndex = at.width;
                line.area = at.area;
                lines.push_back(line);
            }
        }
        return lines;
    }

} // namespace

void modelCounts(const ModelLayout& layout, const double* p, const double* velocity, const double* u, int n,
    double* counts, double* jacobian)
{
    const std::vector<Line> lines = prepareLines(layout, p);
    const bool parabolic = layout.model.parabolicBaseline;
    const int stride = layout.count;
    for (int k = 0; k < n; ++k) {
        const double shape = parabolic ? 1.0 + p[1] * u[k] + p[2] * u[k] * u[k] : 1.0;
        const double base = p[0] * shape;
        double* row = jacobian ? jacobian + std::size_t(k) * std::size_t(stride) : nullptr;
        // Lines that share a parameter add into the same entry, so the row has to start at zero.
        if (row)
            std::fill(row, row + stride, 0.0);
        double absorption = 0.0;
        for (const Line& line : lines) {
            const double inverseHalf = 2.0 / line.width;
            // Distance from the centre in half widths: at x = 1 the Lorentzian is down to 0.5.
            const double x = (velocity[k] - line.centre) * inverseHalf;
            const double lorentz = 1.0 / (1.0 + x * x);
            const double term = line.depth * lorentz;
            absorption += term;
            if (!row)
                continue;
            // d counts / d theta = -base * d term / d theta.
            const double byCentre = term * 2.0 * x * lorentz * inverseHalf;
            row[line.isomerShift] -= base * byCentre;
            if (line.splitting >= 0)
                row[line.splitting] -= base * byCentre * line.perSplitting;
            if (line.field >= 0)
                row[line.field] -= base * byCentre * line.perField;
            // The width acts through the depth (as 1/W) and through x. At the centre the bracket
            // is -1, since a wider line of the same area is shallower; at x = 1 it is 0, and far
            // out it nears +1.
            row[line.widthIndex] -= base * term / line.width * (2.0 * x * x * lorentz - 1.0);
            // Built from perArea, not from term divided by the area, so the slope also exists at
            // an area of zero.
            row[line.area] -= base * line.perArea * lorentz;
            if (line.lineRatio >= 0)
                row[line.lineRatio] -= base * line.perRatio * lorentz;
        }
        counts[k] = base * (1.0 - absorption);
        if (row) {
            // Needs the finished absorption, hence after the line loop. Taking shape instead of
            // base / p[0] avoids a division by zero.
            row[0] = shape * (1.0 - absorption);
            if (parabolic) {
                row[1] = p[0] * u[k] * (1.0 - absorption);
                row[2] = p[0] * u[k] * u[k] * (1.0 - absorption);
            }
        }
    }
}

double siteAbsorption(const ModelLayout& layout, const double* p, int site, double velocity)
{
    double sum = 0.0;
    for (const AbsorptionLine& line : siteLines(layout, p, site)) {
        const double x = 2.0 * (velocity - line.position) / line.width;
        sum += line.area * 2.0 / (std::numbers::pi * line.width) / (1.0 + x * x);
    }
    return sum;
}

// Absent parameters get the same values as in prepareLines, zero or the powder ratio; if the two
// differed, these lines would not be the fitted ones.
std::vector<AbsorptionLine> siteLines(const ModelLayout& layout, const double* p, int site)
{
    const ModelLayout::SiteIndices& at = layout.sites[std::size_t(site)];
    SiteSpec spec;
    spec.type = layout.model.sites[std::size_t(site)];
    spec.isomerShift = p[at.isomerShift];
    spec.splitting = at.splitting >= 0 ? p[at.splitting] : 0.0;
    spec.field = at.field >= 0 ? p[at.field] : 0.0;
    spec.lineRatio = at.lineRatio >= 0 ? p[at.lineRatio] : kPowderLineRatio;
    spec.width = p[at.width];
    spec.area = p[at.area];
    return absorptionLines({ spec });
}

} // namespace velofold
