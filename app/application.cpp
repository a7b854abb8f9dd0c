#include "application.h"

#include "dialogs.h"
#include "mainform.h"
#include "pictures.h"

#include <cstdio>
#include <cstdlib>

namespace velofold {

QString errorBoxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void showApplicationError(MessageBoxes& boxes, const std::exception_ptr& error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        // Not an error object: shown as an error without text.
    }
    boxes.showError(errorBoxText(message));
}

VelofoldApplication::VelofoldApplication(int& argc, char** argv)
    : QApplication(argc, argv)
    , m_boxes(makeMessageBoxes())
{
}

VelofoldApplication::~VelofoldApplication() = default;

void VelofoldApplication::setBoxes(std::unique_ptr<MessageBoxes> boxes) { m_boxes = std::move(boxes); }

bool VelofoldApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        showApplicationError(*m_boxes, std::current_exception());
        return true;
    }
}

namespace {

    // Without a display Qt would abort in the application object's constructor; say why in one line instead.
    bool displayAvailable()
    {
        const auto set = [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr && *value != '\0';
        };
        return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
    }

} // namespace

int runApplication(int& argc, char** argv, const std::function<void(TMainForm&)>& started)
{
    if (!displayAvailable()) {
        std::fprintf(stderr,
            "velofold: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); "
            "velofold-cli folds .big files without one\n");
        return 1;
    }

    std::unique_ptr<VelofoldApplication> application;
    try {
        application = std::make_unique<VelofoldApplication>(argc, argv);
        QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
        QGuiApplication::setDesktopFileName(QStringLiteral("velofold"));
        QApplication::setWindowIcon(applicationIcon());

        TMainForm window(application->boxes());
        if (started)
            started(window);
        window.show();
        QApplication::exec();
    } catch (...) {
        if (application)
            showApplicationError(application->boxes(), std::current_exception());
        else
            std::fprintf(stderr, "velofold: the application could not start\n");
    }
    return 0;
}

} // namespace velofold
