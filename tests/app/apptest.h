#pragma once

#include "application.h"
#include "dialogs.h"
#include "mainform.h"
#include "widgets.h"

#include "store/store.h"

#include <QImage>
#include <QList>
#include <QStringList>
#include <QTest>

#include <filesystem>
#include <memory>

namespace velofold::test {

// Answers in the user's place: each show takes the next answer (cancel when none is left).
class FakeFileDialog final : public FileDialog {
public:
    void setFilter(const QString& filter) override { filters << filter; }
    bool execute() override;
    QString fileName() const override { return m_files.value(0); }
    QStringList files() const override { return m_files; }

    void answer(QStringList names) { m_answers << Answer { true, std::move(names) }; }
    void cancel() { m_answers << Answer { false, {} }; }

    QStringList filters;
    int shown = 0;

private:
    struct Answer {
        bool confirm;
        QStringList names;
    };
    QList<Answer> m_answers;
    QStringList m_files;
};

class RecordingBoxes final : public MessageBoxes {
public:
    void showMessage(const QString& text) override { messages << text; }
    void showError(const QString& text) override { errors << text; }

    QStringList messages;
    QStringList errors;
};

// The real window with recording boxes and answering dialogs, shown on the offscreen platform.
class Window {
public:
    Window();
    ~Window();

    TMainForm* operator->() const { return m_window.get(); }
    TMainForm& form() const { return *m_window; }
    SpectrumStore& store() const { return m_window->store(); }
    QImage plot() const { return m_window->PaintBox1->image().copy(); }

    // Opens the files through the Open command as a user would (answers the dialog, clicks the tool button).
    void open(const QStringList& names);

    RecordingBoxes boxes;
    FakeFileDialog* openDialog;
    FakeFileDialog* saveBigDialog;
    FakeFileDialog* saveTextDialog;

private:
    std::unique_ptr<TMainForm> m_window;
};

// A simulated measurement written as a .big file (different seeds give different runs of the same sample).
void writeRun(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t counts = 200'000'000);

// True when no pixel of the image has been painted.
bool untouched(const QImage& image);

QString qstr(const std::filesystem::path& path);

} // namespace velofold::test

// Runs the test class under the program's own application object (title, error net), at 96 dpi.
#define VELOFOLD_APP_TEST_MAIN(TestClass)                                                                              \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QApplication::setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        velofold::VelofoldApplication app(argc, argv);                                                                 \
        QCoreApplication::setApplicationName(QString::fromUtf8(velofold::kApplicationTitle));                          \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
