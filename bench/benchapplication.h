#pragma once

#include <QGuiApplication>

#include <cstdlib>
#include <memory>

namespace velofold::bench {

inline int g_argc = 1;
inline char g_name[] = "velofold-bench";
inline char* g_argv[] = { g_name, nullptr };

// The Qt application a benchmark needs (QGuiApplication for fonts, QApplication for widgets), on the offscreen
// platform unless another is set; null when one exists already. None must outlive the benchmark that made it.
template <typename Application> std::unique_ptr<Application> benchApplication()
{
    if (QCoreApplication::instance())
        return nullptr;
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<Application>(g_argc, g_argv);
}

} // namespace velofold::bench
