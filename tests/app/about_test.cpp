// The Help menu after the window's own menus, and its About box: the version and the libraries with their licences.
#include "apptest.h"

#include "about.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace velofold;
using namespace velofold::test;

// Each slot builds its own Window, so neither test sees menus, boxes or status text left by the
// other.
class AboutTest : public QObject {
    Q_OBJECT

private slots:
    void helpIsTheLastMenu();
    void aboutBoxShowsVersionAndLicences();
};

void AboutTest::helpIsTheLastMenu()
{
    Window window;
    const QList<QAction*> top = window->MainMenu->actions();
    // Two entries at least, so that front and back exist and are different menus.
    QVERIFY(top.size() >= 2);
    QCOMPARE(top.front()->menu(), window->File1);
    QCOMPARE(top.back()->menu(), window->Help1);
    QCOMPARE(top.back()->text(), QStringLiteral("Help"));
    QCOMPARE(window->Help1->actions(), QList<QAction*> { window->About1 });
    QCOMPARE(window->About1->text(), QStringLiteral("About"));
}

void AboutTest::aboutBoxShowsVersionAndLicences()
{
    Window window;
    QString title;
    QString text;
    QList<QAbstractButton*> buttons;
    bool modal = false;
    // The timer must be queued before the trigger: it fires inside the event loop that the open
    // box runs, while this function is still waiting in trigger(). If no message box is active
    // then, the captured values stay empty and the title check fails.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons();
        modal = box->parentWidget() == &window.form();
        // Everything is copied out before this click, because it closes the box and lets trigger()
        // return. Afterwards only the number of buttons is used, not the pointers.
        box->button(QMessageBox::Ok)->click();
    });
    window->About1->trigger();

    QCOMPARE(title, QStringLiteral("About Velofold"));
    QVERIFY(modal);
    QCOMPARE(buttons.size(), 1);
    // The version is the build's project version, the one velofold-cli --version prints.
    QVERIFY2(text.startsWith(QStringLiteral("Velofold " VELOFOLD_PROJECT_VERSION "\n")), qPrintable(text));
    const QStringList expected {
        QStringLiteral("Qt %1: LGPLv3").arg(QString::fromUtf8(qVersion())),
        QStringLiteral("CLI11: BSD-3-Clause"),
        QStringLiteral("Ceres Solver: BSD-3-Clause"),
    };
    // The text is split so that a whole line has to match; a licence name inside a longer line
    // would not count.
    for (const QString& line : expected)
        QVERIFY2(text.split(u'\n').contains(line), qPrintable(line + " missing from:\n" + text));
    QVERIFY(!text.contains(QStringLiteral("Google")));

    // Looking at the box changes nothing in the window.
    QVERIFY(window.boxes.messages.isEmpty() && window.boxes.errors.isEmpty());
    QCOMPARE(window->StatusBar1->text(), QString());
    QVERIFY(window->isVisible());
}

VELOFOLD_APP_TEST_MAIN(AboutTest)
#include "about_test.moc"
