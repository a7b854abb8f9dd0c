/*
 * Turns a measured window size into panel and plot sizes, each step clamped at zero: an outer size
 * of 618x470 gives a 608x352 panel and a 605x349 plot.
 */
#include "layout.h"

#include <algorithm>

namespace velofold {

QSize layoutOuterSize(QSize frameSize, QSize clientSize)
{
    const QSize reference = clientSize + kReferenceFrame;
    return { std::max(frameSize.width(), reference.width()), std::max(frameSize.height(), reference.height()) };
}

QSize panelSize(QSize outer) { return { std::max(outer.width() - 10, 0), std::max(outer.height() - 118, 0) }; }

QSize paintBoxSize(QSize outer)
{
    const QSize panel = panelSize(outer);
    return { std::max(panel.width() - 3, 0), std::max(panel.height() - 3, 0) };
}

} // namespace velofold
