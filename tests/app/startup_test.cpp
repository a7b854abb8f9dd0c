// The start-up steps end to end: the application object, the window, the event loop, and the exit code, through
// the same function the program's main calls.
#include "application.h"
#include "dialogs.h"
#include "mainform.h"

#include <QAction>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

using namespace velofold;

namespace {

int failures = 0;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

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

} // namespace

int main(int argc, char** argv)
{
    // Exit from the menu ends the event loop, and the program returns 0.
    bool shown = false;
    int code = runApplication(argc, argv, [&](TMainForm& window) {
        check(QCoreApplication::applicationName() == "Velofold", "application title");
        check(!QApplication::windowIcon().isNull(), "window icon");
        check(!window.isVisible(), "window created hidden");
        QTimer::singleShot(0, &window, [&] {
            shown = window.isVisible();
            window.Exit1->trigger();
        });
    });
    check(shown, "window shown by the event loop");
    check(code == 0, "exit code after Exit");

    // An error escaping the start-up steps is shown in the error box, and the program still returns 0.
    QStringList errors;
    code = runApplication(argc, argv, [&](TMainForm&) {
        static_cast<VelofoldApplication*>(QCoreApplication::instance())
            ->setBoxes(std::make_unique<CollectingBoxes>(errors));
        throw std::runtime_error("start-up failed");
    });
    check(errors == QStringList { "start-up failed." }, "start-up error shown with a full stop");
    check(code == 0, "exit code after a start-up error");

    errors.clear();
    code = runApplication(argc, argv, [&](TMainForm&) {
        static_cast<VelofoldApplication*>(QCoreApplication::instance())
            ->setBoxes(std::make_unique<CollectingBoxes>(errors));
        throw 42;
    });
    check(errors == QStringList { "" }, "a thrown non-error shows a box without text");
    check(code == 0, "exit code after a thrown non-error");

    std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
    return failures == 0 ? 0 : 1;
}
