#pragma once

#include <QGuiApplication>

#include <optional>

namespace velofold {

// Fonts need a running Qt GUI application, and a command-line tool must not need a display: while it lives, this
// holds an offscreen one when none is running, and does nothing when one is.
class ScopedGuiApplication {
public:
    ScopedGuiApplication();
    ScopedGuiApplication(const ScopedGuiApplication&) = delete;
    ScopedGuiApplication& operator=(const ScopedGuiApplication&) = delete;

private:
    std::optional<QGuiApplication> m_application;
};

} // namespace velofold
