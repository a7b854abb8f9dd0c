#include "guiapplication.h"

#include <QGuiApplication>
#include <QHashFunctions>

#include <clocale>
#include <memory>
#include <string>

namespace velofold {

namespace {

    // Qt keeps argc and argv for the application's life, and takes "-platform" over the environment's choice.
    int g_argc = 3;
    char g_name[] = "velofold-cli";
    char g_platformOption[] = "-platform";
    char g_platform[] = "offscreen";
    char* g_argv[] = { g_name, g_platformOption, g_platform, nullptr };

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

void ensureGuiApplication()
{
    if (QGuiApplication::instance())
        return;
    // Once per process: installed again, the handler would pass every other message on to itself.
    if (!g_defaultHandler)
        g_defaultHandler = qInstallMessageHandler(quietRuntimeFolderWarning);
    // Qt's hashes are seeded at random per process, and the PDF writer embeds its fonts in hash order: seeded
    // alike, two runs write the same bytes.
    QHashSeed::setDeterministicGlobalSeed();
    // Qt sets the C library's locale from the environment; the caller's numbers must not change with it.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    // Destroyed at exit before the statics Qt made while it started (registered before it), so that Qt releases
    // what it holds, fontconfig's configuration among it.
    static const std::unique_ptr<QGuiApplication> application = std::make_unique<QGuiApplication>(g_argc, g_argv);
    std::setlocale(LC_ALL, locale.c_str());
}

} // namespace velofold
