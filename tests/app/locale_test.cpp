// The window under a locale whose decimal point is a comma, as Qt sets it from the environment at start-up: the
// files it writes keep their ".".
#include "apptest.h"
#include "byhand.h"

#include "files/textexport.h"
#include "testutil.h"

#include <QToolButton>

#include <clocale>
#include <cstdlib>
#include <string>

using namespace velofold;
using namespace velofold::test;

class LocaleTest : public QObject {
    Q_OBJECT

private slots:
    void exportsKeepThePoint();

private:
    TempDir m_dir;
};

void LocaleTest::exportsKeepThePoint()
{
    const CommaLocale& locale = commaLocale();
    if (!locale.skip.empty())
        QSKIP(locale.skip.c_str());
    QVERIFY2(std::getenv("LC_ALL") == locale.name, "the test's main did not start the application under the locale");

    writeRun(m_dir / "run.big", 3);
    const auto counts = summedCounts({ (m_dir / "run.big").string() });
    QVERIFY(counts);
    Window window;
    window.open({ qstr(m_dir / "run.big") });
    window.saveTextDialog->answer({ qstr(m_dir / "run.dat") });
    QTest::mouseClick(window->SpeedButton4, Qt::LeftButton);
    window.saveTextDialog->answer({ qstr(m_dir / "run.spc") });
    QTest::mouseClick(window->SpeedButton3, Qt::LeftButton);
    QVERIFY(window.boxes.messages.isEmpty());

    const std::string table = readBytes(m_dir / "run.dat");
    QVERIFY2(table.find(',') == std::string::npos, table.substr(0, 200).c_str());
    // The figures of the run folded at shift 0, whatever the locale formats.
    QCOMPARE(window.store().FoldShift, 0);
    QCOMPARE(amplitudeTableMismatch(table, counts->m, 0), std::string());
    QCOMPARE(readBytes(m_dir / "run.spc"), spectrumText(foldedByDefinition(counts->m, 0)));
    // Anything else the program prints with the C library sees the point too.
    QCOMPARE(std::string(std::localeconv()->decimal_point), std::string("."));
}

// The locale is made and named in the environment before the application object exists, as a user's would be.
int main(int argc, char** argv)
{
    const CommaLocale& locale = commaLocale();
    if (locale.skip.empty()) {
        ::setenv("LOCPATH", locale.folder.c_str(), 1);
        ::setenv("LC_ALL", locale.name.c_str(), 1);
    }
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    VelofoldApplication app(argc, argv);
    LocaleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "locale_test.moc"
