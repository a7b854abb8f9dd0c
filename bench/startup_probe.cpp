// The program's start-up, reporting its first paint of the plot surface: writes one byte to the file
// descriptor given as the argument once that paint has reached the screen, then closes the window.
#include "application.h"
#include "mainform.h"
#include "widgets.h"

#include <QTimer>

#include <cstdlib>

#include <unistd.h>

namespace {

class FirstPaint final : public QObject {
public:
    FirstPaint(velofold::TMainForm& window, int fd)
        : m_window(window)
        , m_fd(fd)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // Runs after the paint has been flushed to the window.
            QTimer::singleShot(0, &m_window, [this] {
                const char painted = 'p';
                if (write(m_fd, &painted, 1) != 1)
                    std::abort();
                m_window.close();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    velofold::TMainForm& m_window;
    int m_fd;
    bool m_seen = false;
};

} // namespace

int main(int argc, char** argv)
{
    const int fd = argc > 1 ? std::atoi(argv[1]) : 1;
    std::unique_ptr<FirstPaint> probe;
    return velofold::runApplication(argc, argv, [&](velofold::TMainForm& window) {
        probe = std::make_unique<FirstPaint>(window, fd);
        window.PaintBox1->installEventFilter(probe.get());
    });
}
