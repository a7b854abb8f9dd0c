#include "about.h"

#include "velofold/version.h"

#include <QtGlobal>

namespace velofold {

namespace {

    // Google Test and Benchmark build the tests only; they are not shipped.
    constexpr UsedLibrary kLibraries[] = {
        { "Qt 6", "LGPLv3" },
        { "CLI11", "BSD-3-Clause" },
        { "Ceres Solver", "BSD-3-Clause" },
    };

} // namespace

std::span<const UsedLibrary> usedLibraries() { return kLibraries; }

QString aboutText()
{
    QString text = QStringLiteral("Velofold %1\n\n").arg(QString::fromUtf8(kVersion));
    text += QStringLiteral("Sums Mössbauer .big runs, folds them over an amplitude window and writes .spc, .dat "
                           "and .big files.\n\nLibraries used:\n");
    for (const UsedLibrary& library : kLibraries) {
        QString name = QString::fromUtf8(library.name);
        // The Qt the program runs with, which the LGPL lets the user replace.
        if (name == QStringLiteral("Qt 6"))
            name = QStringLiteral("Qt %1").arg(QString::fromUtf8(qVersion()));
        text += QStringLiteral("%1: %2\n").arg(name, QString::fromUtf8(library.licence));
    }
    return text;
}

} // namespace velofold
