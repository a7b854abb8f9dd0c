/*
 * Draws the tool-button pictures and the window icon with painter calls on images in memory. A
 * tool picture starts as a plain background and gets either a folder or a disk with a letter.
 * transparentPicture can then clear that background by matching the colour of the bottom-left
 * pixel, so the drawings must stay off that corner. The window icon takes its own path: one hammer
 * in 32-unit coordinates, scaled to the requested size and then mapped to a fixed palette.
 */
#include "pictures.h"

#include <QPainter>
#include <QPolygon>

#include <initializer_list>

namespace velofold {

namespace {

    // The standard 16-colour palette the icon is restricted to.
    constexpr QRgb kBlack = 0xff000000;
    constexpr QRgb kGrey = 0xff808080;
    constexpr QRgb kSilver = 0xffc0c0c0;
    constexpr QRgb kWhiteRgb = 0xffffffff;

    // Mitred joins keep polygon corners pointed, and square caps carry a line half the pen's width
    // past its end points, so thick letter strokes end squarely.
    QPen pixelPen(QColor color, int width = 1)
    {
        QPen pen(color, width);
        pen.setJoinStyle(Qt::MiterJoin);
        pen.setCapStyle(Qt::SquareCap);
        return pen;
    }

    void polyline(QPainter& painter, QPoint origin, std::initializer_list<QPoint> points)
    {
        QPolygon line;
        for (const QPoint& point : points)
            line << origin + point;
        painter.drawPolyline(line);
    }

    // Letters as strokes in a 9 x 12 box: the same on every machine, whatever fonts it has.
    void letterStrokes(QPainter& painter, QPoint at, ToolPicture picture)
    {
        switch (picture) {
        case ToolPicture::SaveBig:
            // The stem and upper bowl are one stroke, returning to the stem at y 5; the second
            // stroke adds the lower bowl and ends where the first began.
            polyline(painter, at, { { 0, 11 }, { 0, 0 }, { 5, 0 }, { 7, 2 }, { 7, 3 }, { 5, 5 }, { 0, 5 } });
            polyline(painter, at, { { 5, 5 }, { 8, 7 }, { 8, 9 }, { 6, 11 }, { 0, 11 } });
            break;
        case ToolPicture::SaveSpc:
            polyline(painter, at,
                { { 8, 1 }, { 6, 0 }, { 2, 0 }, { 0, 2 }, { 0, 4 }, { 2, 5 }, { 6, 6 }, { 8, 8 }, { 8, 9 }, { 6, 11 },
                    { 2, 11 }, { 0, 10 } });
            break;
        case ToolPicture::SaveAmp:
            polyline(painter, at, { { 0, 11 }, { 4, 0 }, { 8, 11 } });
            polyline(painter, at, { { 2, 7 }, { 6, 7 } });
            break;
        // This letter leaves the top of its box empty: its points start at y 4. drawDisk places it
        // at y -2 instead of 1, so its points land on rows 2 to 9 of the picture.
        case ToolPicture::SaveEff:
            polyline(painter, at,
                { { 1, 7 }, { 8, 7 }, { 8, 6 }, { 6, 4 }, { 2, 4 }, { 0, 6 }, { 0, 9 }, { 2, 11 }, { 7, 11 } });
            break;
        case ToolPicture::Open:
            break;
        }
    }

    void drawFolder(QPainter& painter)
    {
        const QColor outline(128, 96, 0);
        painter.setPen(pixelPen(outline));
        painter.setBrush(QColor(232, 184, 32));
        painter.drawPolygon(QPolygon({ { 2, 9 }, { 9, 9 }, { 11, 11 }, { 23, 11 }, { 23, 27 }, { 2, 27 } }));
        // The front flap goes on after the back, covering its lower part; both share the corner at
        // (2, 27).
        painter.setBrush(QColor(255, 224, 96));
        painter.drawPolygon(QPolygon({ { 2, 27 }, { 7, 16 }, { 29, 16 }, { 24, 27 } }));

        // The arrow leaves the folder to the right.
        painter.setPen(pixelPen(QColor(0, 96, 0)));
        painter.setBrush(QColor(0, 176, 0));
        painter.drawPolygon(QPolygon({ { 13, 5 }, { 22, 5 }, { 22, 1 }, { 30, 7 }, { 22, 13 }, { 22, 9 }, { 13, 9 } }));
    }

    void drawDisk(QPainter& painter, ToolPicture picture)
    {
        const QColor navy(0, 0, 128);
        painter.setPen(pixelPen(navy));
        painter.setBrush(QColor(48, 96, 216));
        painter.drawPolygon(QPolygon({ { 3, 3 }, { 26, 3 }, { 28, 5 }, { 28, 28 }, { 3, 28 } }));

        // The metal shutter with its slot, and the label.
        painter.setBrush(QColor(200, 200, 208));
        // With a one-pixel pen the outline adds a pixel each way: this covers x 8 to 22 and y 3 to
        // 12.
        painter.drawRect(8, 3, 14, 9);
        // Without a pen the slot fills exactly 3 x 5 pixels.
        painter.setPen(Qt::NoPen);
        painter.setBrush(navy);
        painter.drawRect(17, 5, 3, 5);
        painter.setPen(pixelPen(navy));
        painter.setBrush(Qt::white);
        painter.drawRect(7, 16, 17, 12);
        painter.setPen(pixelPen(QColor(160, 160, 176)));
        painter.drawLine(9, 20, 21, 20);
        painter.drawLine(9, 23, 21, 23);

        // The letter, red on a white halo so that it reads over the blue.
        const QPoint at(21, picture == ToolPicture::SaveEff ? -2 : 1);
        painter.setBrush(Qt::NoBrush);
        // The whole letter is stroked 4 wide in white before any red, 2 wide, goes on. That leaves
        // about a pixel of white on either side, and no stroke's halo can cover another stroke's
        // red.
        painter.setPen(pixelPen(Qt::white, 4));
        letterStrokes(painter, at, picture);
        painter.setPen(pixelPen(QColor(224, 0, 0), 2));
        letterStrokes(painter, at, picture);
    }

} // namespace

QImage drawToolPicture(ToolPicture picture)
{
    QImage image(32, 32, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the fill must come before any drawing. Antialiasing
    // stays off, which keeps the background free of blended edge shades that transparentPicture
    // would not match.
    image.fill(kPictureBackground);
    QPainter painter(&image);
    if (picture == ToolPicture::Open)
        drawFolder(painter);
    else
        drawDisk(painter, picture);
    return image;
}

QImage transparentPicture(const QImage& picture)
{
    QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    // Copied before the loop, because the loop clears this very pixel too. The comparison below
    // includes alpha, which is 0xff throughout for an opaque picture.
    const QRgb key = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] == key)
                line[x] = qRgba(0, 0, 0, 0);
    }
    return image;
}

QImage drawApplicationIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(kSilver);
    QPainter painter(&image);
    const int last = size - 1;
    const int edge = size >= 32 ? 2 : 1;

    // The raised tile: light from the top left, shadow at the bottom right.
    for (int i = 0; i < edge; ++i) {
        painter.setPen(QColor(kWhiteRgb));
        painter.drawLine(i, i, last - i - 1, i);
        painter.drawLine(i, i, i, last - i - 1);
        // The shadow runs the full length while the light stops one pixel short, so the
        // bottom-left and top-right corners belong to the shadow. At size 32 the outer light ends
        // at 30 and the black lines lie at 31.
        painter.setPen(QColor(i == 0 ? kBlack : kGrey));
        painter.drawLine(i, last - i, last - i, last - i);
        painter.drawLine(last - i, i, last - i, last - i);
    }

    // The hammer, drawn along the x axis and turned so that the handle runs from the bottom left to the head at
    // the top right; the small icon gets a thinner outline so that the head stays one shape.
    painter.translate(size / 2.0, size / 2.0);
    // Painter transforms apply to points in reverse order of the calls: turn, scale, then move to
    // the centre. At size 48 a unit is 1.5 pixels.
    painter.scale(size / 32.0, size / 32.0);
    painter.rotate(-45);
    painter.setPen(size >= 32 ? pixelPen(QColor(kBlack)) : Qt::NoPen);
    painter.setBrush(QColor(size >= 32 ? kGrey : kBlack));
    // Runs from x -12 to 5, one unit into the head that starts at 4, so no gap shows at the joint.
    painter.drawRect(QRectF(-12, -1.5, 17, 3)); // handle
    painter.setBrush(QColor(kGrey));
    painter.drawPolygon(QPolygonF({ { 4, -9 }, { 10, -9 }, { 10, 4 }, { 8, 7 }, { 6, 7 }, { 4, 4 } })); // head, peen
    if (size >= 32) {
        painter.setPen(pixelPen(QColor(kWhiteRgb)));
        painter.drawLine(QPointF(5.5, -7.5), QPointF(5.5, 3));
    }
    painter.end();

    QList<QRgb> palette;
    for (QRgb rgb :
        { 0xff000000u, 0xff800000u, 0xff008000u, 0xff808000u, 0xff000080u, 0xff800080u, 0xff008080u, 0xffc0c0c0u,
            0xff808080u, 0xffff0000u, 0xff00ff00u, 0xffffff00u, 0xff0000ffu, 0xffff00ffu, 0xff00ffffu, 0xffffffffu })
        palette << rgb;
    // The colours drawn above are all in the palette, so each pixel finds an exact entry;
    // AvoidDither asks for the closest colour instead of a dither pattern.
    return image.convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither | Qt::AvoidDither);
}

QIcon applicationIcon()
{
    QIcon icon;
    // QPixmap needs a running QGuiApplication, so this must be called after it exists. Size 16
    // takes the small-icon branches, the other three the detailed ones.
    for (int size : { 16, 32, 48, 64 })
        icon.addPixmap(QPixmap::fromImage(drawApplicationIcon(size)));
    return icon;
}

} // namespace velofold
