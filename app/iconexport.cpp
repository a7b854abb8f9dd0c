// Writes the window icon as PNG files for the desktop's icon theme: iconexport FOLDER SIZE...
// Each size goes to FOLDER/SIZExSIZE/apps/velofold.png.
#include "pictures.h"

#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: iconexport FOLDER SIZE...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
        if (size <= 0 || !QDir().mkpath(dir) || !velofold::drawApplicationIcon(size).save(dir + "/velofold.png")) {
            std::fprintf(stderr, "iconexport: cannot write the %s-pixel icon\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
