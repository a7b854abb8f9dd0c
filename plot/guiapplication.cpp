#include "guiapplication.h"

#include <clocale>
#include <cstdlib>
#include <string>

namespace velofold {

namespace {

    int g_argc = 1;
    char g_name[] = "velofold-cli";
    char* g_argv[] = { g_name, nullptr };

    QtMessageHandler g_defaultHandler = nullptr;

    // Without a desktop session Qt warns that it has no runtime folder; drawing into an image needs none.
    void quietRuntimeFolderWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
            return;
        if (g_defaultHandler)
            g_defaultHandler(type, context, message);
    }

} // namespace

ScopedGuiApplication::ScopedGuiApplication()
{
    if (QGuiApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Once per process: installed again, the handler would pass every other message on to itself.
    if (!g_defaultHandler)
        g_defaultHandler = qInstallMessageHandler(quietRuntimeFolderWarning);
    // Qt sets the C library's locale from the environment; the caller's numbers must not change with it.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    m_application.emplace(g_argc, g_argv);
    std::setlocale(LC_ALL, locale.c_str());
}

} // namespace velofold
