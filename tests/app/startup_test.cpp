// The start-up steps end to end: the application object, the window, the event loop, and the exit code, through
// the same function the program's main calls.
#include "application.h"
#include "dialogs.h"
#include "mainform.h"

#include <QAction>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace velofold;

namespace {

class CollectingBoxes final : public MessageBoxes {
public:
    explicit CollectingBoxes(QStringList& errors)
        : m_errors(errors)
    {
    }
    void showMessage(const QString& text) override { m_errors << "message: " + text; }
    void showError(const QString& text) override { m_errors << text; }

private:
    QStringList& m_errors;
};

// Each test starts and ends the application itself, as main does: no application object lives around them.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // Exit from the menu ends the event loop, and the program returns 0.
    void exitFromTheMenuReturnsZero()
    {
        bool shown = false;
        bool named = false;
        bool hasIcon = false;
        bool hiddenAtFirst = false;
        const int code = run([&](TMainForm& window) {
            named = QCoreApplication::applicationName() == "Velofold";
            hasIcon = !QApplication::windowIcon().isNull();
            hiddenAtFirst = !window.isVisible();
            QTimer::singleShot(0, &window, [&] {
                shown = window.isVisible();
                window.Exit1->trigger();
            });
        });
        QVERIFY(named);
        QVERIFY(hasIcon);
        QVERIFY(hiddenAtFirst);
        QVERIFY2(shown, "the event loop shows the window");
        QCOMPARE(code, 0);
    }

    // An error escaping the start-up steps is shown in the error box, and the program still returns 0.
    void errorEscapingTheStartUpIsShown_data()
    {
        QTest::addColumn<bool>("standardError");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("an error, with a full stop") << true << QStringList { "start-up failed." };
        QTest::newRow("a thrown non-error, a box without text") << false << QStringList { "" };
    }

    void errorEscapingTheStartUpIsShown()
    {
        QFETCH(bool, standardError);
        QFETCH(QStringList, shown);
        QStringList errors;
        const int code = run([&](TMainForm&) {
            static_cast<VelofoldApplication*>(QCoreApplication::instance())
                ->setBoxes(std::make_unique<CollectingBoxes>(errors));
            if (standardError)
                throw std::runtime_error("start-up failed");
            throw 42;
        });
        QCOMPARE(errors, shown);
        QCOMPARE(code, 0);
    }

private:
    static int run(const std::function<void(TMainForm&)>& started)
    {
        static char name[] = "velofold-startup-test";
        char* argv[] = { name, nullptr };
        int argc = 1;
        return runApplication(argc, argv, started);
    }
};

} // namespace

QTEST_APPLESS_MAIN(StartupTest)
#include "startup_test.moc"
