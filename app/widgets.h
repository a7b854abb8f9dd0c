#pragma once

#include <QImage>
#include <QLabel>
#include <QStatusBar>
#include <QWidget>

#include <functional>

namespace velofold {

// A white panel with a one-pixel border in its own colour inside which a lowered bevel runs.
class Panel final : public QWidget {
public:
    explicit Panel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The plot surface: no background of its own (the panel shows through until something is drawn), an image the
// size of the widget that the plot is drawn into, shown as it stands at each paint.
class PaintBox final : public QWidget {
public:
    explicit PaintBox(QWidget* parent);

    // The image, sized to the widget up to the window's largest size; a new size starts a new, untouched
    // (transparent) image. Null when the widget has no area.
    QImage& image();
    // Shows the image as drawn now, without the paint handler drawing it again.
    void showImage();
    // Runs at a paint that Qt asks for (exposure, resize), before the image is shown.
    void setPaintHandler(std::function<void()> handler) { m_paintHandler = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    std::function<void()> m_paintHandler;
    bool m_drawn = false;
    bool m_painting = false;
};

// A status bar with one text field over its whole width, the text written last, and the size grip.
class StatusBar final : public QStatusBar {
public:
    explicit StatusBar(QWidget* parent);

    void setText(const QString& text);
    QString text() const;

private:
    QLabel* m_field;
};

} // namespace velofold
