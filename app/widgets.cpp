#include "widgets.h"

#include "layout.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScopedValueRollback>

namespace velofold {

Panel::Panel(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void Panel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int right = width() - 1;
    const int bottom = height() - 1;
    painter.fillRect(rect(), Qt::white);
    if (width() < 4 || height() < 4)
        return;
    // Border width 1 in the panel's white, then the lowered bevel: shadow top and left, light bottom and right.
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(1, 1, right - 2, 1);
    painter.drawLine(1, 1, 1, bottom - 2);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(1, bottom - 1, right - 1, bottom - 1);
    painter.drawLine(right - 1, 1, right - 1, bottom - 1);
}

PaintBox::PaintBox(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
}

QImage& PaintBox::image()
{
    // A window manager may pass the window's largest size by; the image stays within it all the same.
    const QSize wanted = size().boundedTo(kLargestWindow);
    if (m_image.size() != wanted) {
        if (wanted.isEmpty()) {
            m_image = QImage();
        } else {
            m_image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
            m_image.fill(Qt::transparent);
        }
        m_drawn = false;
    }
    return m_image;
}

void PaintBox::showImage()
{
    // Inside a paint the image is about to be shown anyway; asking for another paint would never end.
    if (m_painting)
        return;
    m_drawn = true;
    update();
}

void PaintBox::paintEvent(QPaintEvent* event)
{
    // A paint that follows a draw shows that draw; any other paint draws anew, as nothing is kept between paints.
    if (!m_drawn && m_paintHandler) {
        const QScopedValueRollback painting(m_painting, true);
        m_paintHandler();
    }
    m_drawn = false;
    const QImage& shown = image();
    if (shown.isNull())
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(event->rect(), shown, event->rect());
}

StatusBar::StatusBar(QWidget* parent)
    : QStatusBar(parent)
    , m_field(new QLabel(this))
{
    setSizeGripEnabled(true);
    setFixedHeight(19);
    m_field->setTextFormat(Qt::PlainText);
    // The field may be narrower than a long file name; the window's width must not grow with the text.
    m_field->setMinimumWidth(0);
    m_field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    addWidget(m_field, 1);
}

void StatusBar::setText(const QString& text) { m_field->setText(text); }

QString StatusBar::text() const { return m_field->text(); }

} // namespace velofold
