#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace velofold {

class MessageBoxes;
class TMainForm;

// The application title: the caption of the task-bar entry and of every message box.
inline constexpr const char* kApplicationTitle = "Velofold";

// The application error box's text: the message, with "." added when it is not empty and its last character comes
// after "." in character-code order.
QString errorBoxText(const QString& message);

// Shows a caught error in the application error box: its message for a std::exception, no text for anything else.
void showApplicationError(MessageBoxes& boxes, const std::exception_ptr& error);

// The last net under every handler: an error that escapes to the event dispatch is shown in the application error
// box and the event loop goes on. The window's handlers catch their own errors before they reach Qt's code; this
// catches whatever else gets here.
class VelofoldApplication final : public QApplication {
public:
    VelofoldApplication(int& argc, char** argv);
    ~VelofoldApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    MessageBoxes& boxes() { return *m_boxes; }
    void setBoxes(std::unique_ptr<MessageBoxes> boxes);

private:
    std::unique_ptr<MessageBoxes> m_boxes;
};

// The program: the application object titled "Velofold", the main window, the event loop. Returns the exit code.
// started runs once the window exists, before it is shown (the start-up probe uses it).
int runApplication(int& argc, char** argv, const std::function<void(TMainForm&)>& started = {});

} // namespace velofold
