#pragma once

#include "dialogs.h"
#include "files/fileresult.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QToolButton;

namespace velofold {

struct SpectrumStore;
class Panel;
class PaintBox;
class StatusBar;

// The file dialogs the window uses; any left empty is Qt's own.
struct FileDialogs {
    std::unique_ptr<FileDialog> open;
    std::unique_ptr<FileDialog> saveBig;
    std::unique_ptr<FileDialog> saveText;
};

// The main window. Every user action is one of its handlers, run to its end: make the change in the store, reduce,
// draw. An error inside a handler ends that handler and is shown in the application error box.
class TMainForm final : public QMainWindow {
public:
    explicit TMainForm(MessageBoxes& boxes, FileDialogs dialogs = {}, QWidget* parent = nullptr);
    ~TMainForm() override;

    SpectrumStore& store() { return *m_store; }
    const SpectrumStore& store() const { return *m_store; }

    // Components, in the order the window declares them.
    QMenuBar* MainMenu;
    QMenu* File1;
    QAction* Open1;
    QAction* Exit1;
    std::unique_ptr<FileDialog> OpenDialog1;
    StatusBar* StatusBar1;
    Panel* Panel1;
    PaintBox* PaintBox1;
    QToolButton* SpeedButton1;
    QToolButton* SpeedButton2;
    QToolButton* SpeedButton3;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QLineEdit* Edit3;
    QLabel* Label1;
    QLabel* Label2;
    QToolButton* SpeedButton4;
    QToolButton* SpeedButton5;
    QLabel* Label3;
    std::unique_ptr<FileDialog> SaveDialog1;
    QAction* Savebig1;
    QAction* Savespc1;
    QAction* Saveamp1;
    QAction* saveeff1;
    std::unique_ptr<FileDialog> SaveDialog2;
    QPushButton* Button1;
    QPushButton* Button2;
    QMenu* Help1;
    QAction* About1;

    // Handlers. They may throw; the event that runs one catches and shows the error.
    void Exit1Click();
    void Open1Click();
    void FormResize();
    void FormShow();
    void PaintBox1Paint();
    void PaintBox1MouseDown(Qt::MouseButton button, int x);
    void PaintBox1MouseUp(Qt::MouseButton button, int x);
    void Edit1KeyPress(char& key);
    void Edit2KeyPress(char& key);
    void Edit1Change();
    void Edit1Exit();
    void Edit2Change();
    void Edit2Exit();
    void PaintBox1MouseMove(int x);
    void Savebig1Click();
    void Savespc1Click();
    void Button1Click();
    void Button2Click();
    void SpeedButton4Click();
    void About1Click();

    // Lets through backspace, "-" and the digits; 0 (the keystroke is dropped) for every other character.
    char FilterNumberKey(char key) const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createComponents(FileDialogs dialogs);
    void connectHandlers();
    // Runs one handler; an error it raises ends it and is shown in the error box. False when it failed.
    template <typename Handler> bool dispatch(Handler&& handler);

    void layoutStep();
    void drawPlot();
    void reduce();
    void applyBound(QLineEdit* edit, std::uint32_t& bound);
    void stepShift(int step);
    void saveCommand(
        FileDialog& dialog, const char* filter, FileResult (*save)(const SpectrumStore&, const std::string&));
    QSize clientSize() const;

    std::unique_ptr<SpectrumStore> m_store;
    MessageBoxes& m_boxes;
};

// Writes an edit's text as a program would: a text equal to the one shown is no change.
void setEditText(QLineEdit* edit, const QString& text);
// The bound edits' colours: white for an applied bound, yellow for typing not yet applied.
void setEditColor(QLineEdit* edit, QColor color);
QColor editColor(const QLineEdit* edit);

} // namespace velofold
