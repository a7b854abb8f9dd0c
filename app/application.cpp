#include "application.h"

#include "dialogs.h"
#include "mainform.h"
#include "pictures.h"

#include <QByteArray>
#include <QList>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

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
    // Qt has just set the C library's locale from the environment; numbers written to files keep their ".".
    std::setlocale(LC_NUMERIC, "C");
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

    // Which display the start tried, for the one-line message when none answers.
    std::string triedDisplay()
    {
        for (const char* name : { "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY" })
            if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
                return std::string(name) + "=" + value;
        return "no display";
    }

    // While the application object is made, Qt's messages are held back: when no platform starts, Qt ends the
    // process with several lines and an abort; the program says why in one line and exits with 1 instead.
    struct HeldMessage {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    QList<HeldMessage> g_held;

    void holdStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtFatalMsg) {
            std::fprintf(stderr,
                "velofold: no display to open the window on (%s does not answer); "
                "velofold-cli folds .big files without one\n",
                triedDisplay().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        g_held.append({ type, QByteArray(context.category), text });
    }

    // Hands the held messages on as if they had never been held.
    void releaseStartupMessages(QtMessageHandler previous)
    {
        qInstallMessageHandler(previous);
        const QList<HeldMessage> held = std::exchange(g_held, {});
        for (const HeldMessage& message : held) {
            const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
            qt_message_output(message.type, context, message.text);
        }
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
    const QtMessageHandler previous = qInstallMessageHandler(holdStartupMessage);
    try {
        application = std::make_unique<VelofoldApplication>(argc, argv);
        releaseStartupMessages(previous);
        QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
        QGuiApplication::setDesktopFileName(QStringLiteral("velofold"));
        QApplication::setWindowIcon(applicationIcon());

        TMainForm window(application->boxes());
        if (started)
            started(window);
        window.show();
        QApplication::exec();
    } catch (...) {
        if (application) {
            showApplicationError(application->boxes(), std::current_exception());
        } else {
            releaseStartupMessages(previous);
            std::fprintf(stderr, "velofold: the application could not start\n");
        }
    }
    return 0;
}

} // namespace velofold
