/*
 * Places a text's box by moving its left and top edges back from the anchor.
 */
#include "plot/reportcanvas.h"

namespace velofold {

RectF AlignedTextBox(PointF anchor, TextExtentF extent, HAlign h, VAlign v, TextTurn turn)
{
    // Swapped before aligning, so h and v follow the page's axes: a 40 by 10 text turned left and
    // centred spans anchor.x - 5 to anchor.x + 5.
    const double width = turn == TextTurn::None ? extent.width : extent.height;
    const double height = turn == TextTurn::None ? extent.height : extent.width;
    double left = anchor.x;
    if (h == HAlign::Center)
        left -= width / 2;
    else if (h == HAlign::Right)
        left -= width;
    // As y grows downwards, Bottom subtracts the full height and the box ends on the anchor.
    double top = anchor.y;
    if (v == VAlign::Middle)
        top -= height / 2;
    else if (v == VAlign::Bottom)
        top -= height;
    return { left, top, left + width, top + height };
}

} // namespace velofold
