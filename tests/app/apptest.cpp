/*
 * Drives the real main form without a user: file dialogs replay queued answers, message boxes
 * record their texts, and simulated runs supply the input files. A test queues an answer first and
 * then clicks, because a dialog shown with an empty queue counts as cancelled. A cancelled show
 * leaves the names of the last confirmed one in place.
 */
#include "apptest.h"

#include "sim/simulate.h"
#include "testutil.h"

#include <QToolButton>

namespace velofold::test {

bool FakeFileDialog::execute()
{
    ++shown;
    if (m_answers.isEmpty())
        return false;
    const Answer answer = m_answers.takeFirst();
    if (answer.confirm)
        m_files = answer.names;
    return answer.confirm;
}

Window::Window()
{
    auto open = std::make_unique<FakeFileDialog>();
    auto saveBig = std::make_unique<FakeFileDialog>();
    auto saveText = std::make_unique<FakeFileDialog>();
    openDialog = open.get();
    saveBigDialog = saveBig.get();
    saveTextDialog = saveText.get();
    // The form takes ownership of the dialogs, so the raw pointers kept above are valid only as
    // long as the form lives.
    m_window
        = std::make_unique<TMainForm>(boxes, FileDialogs { std::move(open), std::move(saveBig), std::move(saveText) });
    m_window->show();
    QApplication::setActiveWindow(m_window.get());
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        qFatal("the window was not shown");
}

Window::~Window() = default;

void Window::open(const QStringList& names)
{
    openDialog->answer(names);
    QTest::mouseClick(m_window->SpeedButton1, Qt::LeftButton);
}

void writeRun(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t counts)
{
    auto store = makeStore();
    SimulationSettings settings;
    settings.seed = seed;
    settings.counts = counts;
    simulateRun(settings, store->FileMatrix);
    writeMatrix(path, store->FileMatrix);
}

bool untouched(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

QString qstr(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

} // namespace velofold::test
