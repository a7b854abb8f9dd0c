/*
 * Runs the main window: it builds the controls, routes their events to handlers, and keeps the
 * bound fields, the store and the plot in step. Handlers run through dispatch, which shows their
 * exceptions in a box instead of letting them enter Qt's code. Once new bounds, a new shift or
 * loaded data are in place, reduce runs first and drawPlot after it, because the plot is drawn
 * from the store. A yellow bound field holds text not yet applied; changing its text turns it
 * yellow, so code that sets the text must turn it white afterwards.
 */
#include "mainform.h"

#include "application.h"
#include "layout.h"
#include "pictures.h"
#include "widgets.h"

#include "files/bigfile.h"
#include "files/textexport.h"
#include "plot/drawplot.h"
#include "plot/mapping.h"
#include "plot/qtcanvas.h"
#include "store/reduction.h"
#include "store/store.h"
#include "text/escape.h"
#include "text/strtoint.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

#include <cmath>
#include <optional>

namespace velofold {

namespace {

    const QColor kWhite(255, 255, 255);
    const QColor kYellow(255, 255, 0);

    // The plot's labels use the window's font, so both come from one definition.
    QFont windowFont(int pixelSize)
    {
        QFont font = plotFont();
        font.setPixelSize(pixelSize);
        return font;
    }

    QToolButton* toolButton(QWidget* parent, ToolPicture picture, int left)
    {
        auto* button = new QToolButton(parent);
        button->setGeometry(left, 5, 36, 36);
        button->setAutoRaise(true); // flat: the raised border shows only under the mouse
        // Without focus of its own, a click on the button leaves the focus in a bound field, so
        // Edit1Exit or Edit2Exit does not run and text not yet applied survives the click.
        button->setFocusPolicy(Qt::NoFocus);
        button->setIconSize(QSize(32, 32));
        button->setIcon(QIcon(QPixmap::fromImage(transparentPicture(drawToolPicture(picture)))));
        return button;
    }

    QLabel* label(QWidget* parent, const QString& text, int left, int top)
    {
        auto* result = new QLabel(text, parent);
        result->setTextFormat(Qt::PlainText);
        result->move(left, top);
        // No layout manages these children, so a label must take its size from its text here.
        result->adjustSize();
        return result;
    }

    QLineEdit* edit(QWidget* parent, const QString& text, QRect geometry)
    {
        auto* result = new QLineEdit(text, parent);
        result->setGeometry(geometry);
        return result;
    }

    QPushButton* arrowButton(QWidget* parent, const QString& text, int left)
    {
        auto* button = new QPushButton(text, parent);
        button->setGeometry(left, 0, 20, 20);
        button->setFont(windowFont(16));
        button->setAutoDefault(false);
        return button;
    }

    // The file routines take names as bytes in the file system's encoding. shownMessage decodes
    // with the matching decodeName, because a message can quote such a name.
    std::string localName(const QString& name) { return QFile::encodeName(name).toStdString(); }

    // Names may hold control characters; shown raw, a newline would forge a second line of the message.
    QString shownMessage(const std::string& message)
    {
        return QFile::decodeName(QByteArray::fromStdString(escapeControls(message)));
    }

    // Starts from a Qt string, not from file-name bytes, so it goes through UTF-8 both ways
    // instead of the file system's encoding.
    QString shownName(const QString& name) { return QString::fromStdString(escapeControls(name.toStdString())); }

    // The character a key press types, as the edits' key handlers receive it: Enter as 13, backspace as 8; nothing
    // for keys that type no character (arrows, Delete, Home, End) and for Ctrl and Alt combinations, which are the
    // edit's shortcuts (copy, paste, undo). A character beyond the 8-bit range arrives as one of the codes 128..255.
    std::optional<char> typedCharacter(const QKeyEvent& event)
    {
        switch (event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return '\r';
        case Qt::Key_Backspace:
            return '\b';
        case Qt::Key_Delete:
        case Qt::Key_Tab: // focus moves before an edit sees it
        case Qt::Key_Backtab:
            return std::nullopt;
        default:
            break;
        }
        // Comes after the switch, so Enter and Backspace are reported even with a modifier held.
        if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
            return std::nullopt;
        const QString text = event.text();
        if (text.isEmpty())
            return std::nullopt;
        // Where char is signed, a code above 127 turns negative: 233 becomes -23. FilterNumberKey
        // casts to unsigned char before comparing, which restores 233.
        if (text.size() == 1 && text.front().unicode() < 256)
            return char(text.front().unicode());
        // Not a digit, so FilterNumberKey turns it into 0 and the keystroke is dropped.
        return char(0xff);
    }

    // Rounds down, not toward zero: a position of -0.5 gives -1, outside the plot box, where a
    // plain cast would give column 0.
    int eventX(const QMouseEvent& event) { return int(std::floor(event.position().x())); }

} // namespace

// Skips an equal text because setText would still move the cursor and clear the undo history. A
// different text emits textChanged, which colours a bound field yellow.
void setEditText(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}

// Works on a copy of the field's own palette, so its other colours stay as they are.
void setEditColor(QLineEdit* edit, QColor color)
{
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Base, color);
    edit->setPalette(palette);
}

QColor editColor(const QLineEdit* edit) { return edit->palette().color(QPalette::Base); }

// Keeps only a reference to boxes, which must therefore outlive the window. The controls have to
// exist before connectHandlers uses their pointers.
TMainForm::TMainForm(MessageBoxes& boxes, FileDialogs dialogs, QWidget* parent)
    : QMainWindow(parent)
    , m_store(std::make_unique<SpectrumStore>())
    , m_boxes(boxes)
{
    createComponents(std::move(dialogs));
    connectHandlers();
}

// Defined here, where SpectrumStore is a complete type, as the unique_ptr that deletes it
// requires.
TMainForm::~TMainForm() = default;

void TMainForm::createComponents(FileDialogs dialogs)
{
    setWindowTitle(QStringLiteral("VeloFold"));
    setFont(windowFont(11));

    // The menu and the status bar keep the system's font.
    MainMenu = new QMenuBar(this);
    // Keeps the menu bar inside the window on every platform; clientSize subtracts its height, so
    // it has to take up that space.
    MainMenu->setNativeMenuBar(false);
    MainMenu->setFont(QApplication::font());
    setMenuBar(MainMenu);
    File1 = MainMenu->addMenu(QStringLiteral("File"));
    File1->setFont(QApplication::font());
    Open1 = File1->addAction(QStringLiteral("Open"));
    Savebig1 = File1->addAction(QStringLiteral("Save *.big"));
    Savespc1 = File1->addAction(QStringLiteral("Save *.spc"));
    Saveamp1 = File1->addAction(QStringLiteral("Save *.amp"));
    saveeff1 = File1->addAction(QStringLiteral("Save *.eff"));
    Exit1 = File1->addAction(QStringLiteral("Exit"));

    // A dialog passed in by the caller is used as it is; an empty slot gets the real one.
    OpenDialog1 = dialogs.open ? std::move(dialogs.open) : makeFileDialog(FileDialogKind::Open, this);
    SaveDialog1 = dialogs.saveBig ? std::move(dialogs.saveBig) : makeFileDialog(FileDialogKind::Save, this);
    // Shared by the *.spc and *.dat commands, so the name chosen in one is offered again in the
    // other.
    SaveDialog2 = dialogs.saveText ? std::move(dialogs.saveText) : makeFileDialog(FileDialogKind::Save, this);

    StatusBar1 = new StatusBar(this);
    StatusBar1->setFont(QApplication::font());
    setStatusBar(StatusBar1);

    // Positions are fixed, in pixels of the area below the menu bar; only the panel and the plot follow the window.
    auto* client = new QWidget(this);
    setCentralWidget(client);

    Panel1 = new Panel(client);
    // Starting sizes only: layoutStep replaces the width and height when the window is shown,
    // while the top-left corners stay.
    Panel1->setGeometry(0, 45, 529, 302);
    PaintBox1 = new PaintBox(Panel1);
    PaintBox1->setGeometry(2, 2, 519, 289);

    SpeedButton1 = toolButton(client, ToolPicture::Open, 8);
    SpeedButton2 = toolButton(client, ToolPicture::SaveBig, 48);
    SpeedButton3 = toolButton(client, ToolPicture::SaveSpc, 88);
    Edit1 = edit(client, QStringLiteral("1"), { 328, 1, 33, 21 });
    Edit2 = edit(client, QStringLiteral("127"), { 384, 1, 33, 21 });
    Edit3 = edit(client, QStringLiteral("0"), { 472, 0, 25, 21 });
    Label1 = label(client, QStringLiteral("L:"), 312, 4);
    Label2 = label(client, QStringLiteral("R:"), 368, 4);
    SpeedButton4 = toolButton(client, ToolPicture::SaveAmp, 128);
    SpeedButton5 = toolButton(client, ToolPicture::SaveEff, 168);
    SpeedButton5->hide();
    Label3 = label(client, QStringLiteral("current:"), 328, 26);
    Button1 = arrowButton(client, QStringLiteral(">"), 501);
    Button2 = arrowButton(client, QStringLiteral("<"), 448);

    // Typed bounds are filtered key by key; an input method would bypass the filter.
    for (QLineEdit* bound : { Edit1, Edit2 })
        bound->setAttribute(Qt::WA_InputMethodEnabled, false);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, Button1);
    setTabOrder(Button1, Button2);
    Edit1->setFocus();

    // 416 is the height below the menu bar, status bar included, so the menu's own height is
    // added; clientSize takes the same height off again.
    resize(610, 416 + MainMenu->sizeHint().height());
    setMaximumSize(kLargestWindow);
    move(229, 128);
}

// Must follow createComponents. The starting texts "1" and "127" were set before textChanged was
// connected, so the bound fields do not begin yellow.
void TMainForm::connectHandlers()
{
    // The connected lambda takes no parameters, so Qt drops the signal's arguments (the checked
    // flag, the new text) and one helper serves all these signals. Using the window as context
    // ends the connection when the window goes.
    const auto on = [this](auto* sender, auto signal, void (TMainForm::*handler)()) {
        connect(sender, signal, this, [this, handler] { dispatch([this, handler] { (this->*handler)(); }); });
    };
    on(Open1, &QAction::triggered, &TMainForm::Open1Click);
    on(SpeedButton1, &QToolButton::clicked, &TMainForm::Open1Click);
    on(Savebig1, &QAction::triggered, &TMainForm::Savebig1Click);
    on(SpeedButton2, &QToolButton::clicked, &TMainForm::Savebig1Click);
    on(Savespc1, &QAction::triggered, &TMainForm::Savespc1Click);
    on(SpeedButton3, &QToolButton::clicked, &TMainForm::Savespc1Click);
    on(SpeedButton4, &QToolButton::clicked, &TMainForm::SpeedButton4Click);
    on(Exit1, &QAction::triggered, &TMainForm::Exit1Click);
    on(Button1, &QPushButton::clicked, &TMainForm::Button1Click);
    on(Button2, &QPushButton::clicked, &TMainForm::Button2Click);
    on(Edit1, &QLineEdit::textChanged, &TMainForm::Edit1Change);
    on(Edit2, &QLineEdit::textChanged, &TMainForm::Edit2Change);

    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);
    PaintBox1->installEventFilter(this);
    PaintBox1->setPaintHandler([this] { dispatch([this] { PaintBox1Paint(); }); });
}

// Returns false when the handler threw, after showing the error. The key branch of eventFilter
// relies on this to drop the keystroke; the other callers ignore the result.
template <typename Handler> bool TMainForm::dispatch(Handler&& handler)
{
    try {
        handler();
        return true;
    } catch (...) {
        showApplicationError(m_boxes, std::current_exception());
        return false;
    }
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    dispatch([this] { FormShow(); });
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    dispatch([this] { FormResize(); });
}

// Returning true keeps an event from the watched control. Plot mouse events are always consumed,
// keystrokes only when refused or failed, and focus events never, since the edit must still
// process them.
bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Edit1 || watched == Edit2) {
        const bool lower = watched == Edit1;
        if (event->type() == QEvent::KeyPress) {
            const std::optional<char> typed = typedCharacter(*static_cast<QKeyEvent*>(event));
            // Arrows, Delete and shortcuts go to the edit unfiltered. Pasted text thus skips the
            // digit filter and is first examined when StrToInt converts it.
            if (!typed)
                return false;
            char key = *typed;
            const bool done = dispatch([&] { lower ? Edit1KeyPress(key) : Edit2KeyPress(key); });
            // A replaced code 0, or a handler that failed, drops the keystroke.
            return !done || key == 0;
        }
        if (event->type() == QEvent::FocusOut) {
            // Only a move to another control of this window leaves the edit: not another application or a
            // dialog taking over, not a menu opening.
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // When FocusOut arrives, Qt has already made the next control the focus widget, so
            // this is where the focus is going.
            const QWidget* next = QApplication::focusWidget();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && next != nullptr
                && next != watched && next->window() == this)
                dispatch([&] { lower ? Edit1Exit() : Edit2Exit(); });
        }
        return false;
    }
    if (watched == PaintBox1) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: { // a double click is a second press
            const auto* mouse = static_cast<QMouseEvent*>(event);
            dispatch([&] { PaintBox1MouseDown(mouse->button(), eventX(*mouse)); });
            return true;
        }
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            dispatch([&] { PaintBox1MouseUp(mouse->button(), eventX(*mouse)); });
            return true;
        }
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            dispatch([&] { PaintBox1MouseMove(eventX(*mouse)); });
            return true;
        }
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Computed from the window's own height, so it does not depend on the central widget having been
// laid out yet.
QSize TMainForm::clientSize() const { return { width(), height() - MainMenu->sizeHint().height() }; }

// Sizes first, then the drawing, so the plot is drawn for the new size. With a 610x416 client area
// and a frame no thicker than the reference one, the panel is 352 high; from its top at 45 it ends
// at 397, where the 19-pixel status bar begins.
void TMainForm::layoutStep()
{
    const QSize outer = layoutOuterSize(frameGeometry().size(), clientSize());
    Panel1->resize(panelSize(outer));
    PaintBox1->resize(paintBoxSize(outer));
    drawPlot();
}

// Draws the store as it stands and does not reduce, so a caller that changed the bounds or the
// shift must call reduce first.
void TMainForm::drawPlot()
{
    QImage& image = PaintBox1->image();
    // A window too small for the plot has nothing to draw on.
    if (image.isNull())
        return;
    QtCanvas canvas(image, PaintBox1->font());
    DrawPlot(*m_store, canvas);
    PaintBox1->showImage();
}

// The shift is not kept in the form: it is read from Edit3 at each reduction. Edit3 has no change
// handler, so a typed shift takes effect at the next reduction, whatever triggers it.
void TMainForm::reduce() { Reduce(*m_store, Edit3->text().toStdString()); }

void TMainForm::FormShow() { layoutStep(); }

void TMainForm::FormResize() { layoutStep(); }

// Painting repeats the whole step. Resizing to an unchanged size does nothing in Qt, so usually
// only the drawing is redone.
void TMainForm::PaintBox1Paint() { layoutStep(); }

void TMainForm::Exit1Click() { close(); }

// Judges one key without its position, so a "-" is let through anywhere; the text as a whole is
// judged by StrToInt.
char TMainForm::FilterNumberKey(char key) const
{
    const auto code = static_cast<unsigned char>(key);
    if (code == 8 || code == '-' || (code >= '0' && code <= '9'))
        return key;
    return 0;
}

// The bound is assigned only after the conversion succeeds, so an exception from StrToInt leaves
// it unchanged and the field yellow. The text is not rewritten here; the value the store ends up
// with appears when the field loses focus.
void TMainForm::applyBound(QLineEdit* edit, std::uint32_t& bound)
{
    // A negative number is kept as its unsigned two's complement; the reduction orders and clamps the bounds.
    bound = static_cast<std::uint32_t>(StrToInt(edit->text().toStdString()));
    reduce();
    drawPlot();
    setEditColor(edit, kWhite);
}

void TMainForm::Edit1KeyPress(char& key)
{
    if (key == '\r')
        applyBound(Edit1, m_store->AmpLow);
    // After Enter this gives 0, since 13 is neither backspace, "-" nor a digit, so the edit never
    // receives the key.
    key = FilterNumberKey(key);
}

void TMainForm::Edit2KeyPress(char& key)
{
    if (key == '\r')
        applyBound(Edit2, m_store->AmpHigh);
    key = FilterNumberKey(key);
}

void TMainForm::Edit1Change() { setEditColor(Edit1, kYellow); }

void TMainForm::Edit2Change() { setEditColor(Edit2, kYellow); }

// Leaving the field without Enter discards the typed text and brings back the store's bound. White
// comes last because a changed text has just turned the field yellow.
void TMainForm::Edit1Exit()
{
    setEditText(Edit1, QString::number(m_store->AmpLow));
    setEditColor(Edit1, kWhite);
}

void TMainForm::Edit2Exit()
{
    setEditText(Edit2, QString::number(m_store->AmpHigh));
    setEditColor(Edit2, kWhite);
}

void TMainForm::stepShift(int step)
{
    const std::int32_t shift = StrToInt(Edit3->text().toStdString());
    // Adding as unsigned makes the step wrap instead of overflowing a signed value: 2147483647
    // plus 1 gives -2147483648. A step of -1 becomes 4294967295, and 5 plus that wraps to 4.
    const auto stepped
        = static_cast<std::int32_t>(static_cast<std::uint32_t>(shift) + static_cast<std::uint32_t>(step));
    // Has to precede reduce, which reads the shift back from this field.
    Edit3->setText(QString::number(stepped));
    reduce();
    drawPlot();
}

void TMainForm::Button1Click() { stepShift(+1); }

void TMainForm::Button2Click() { stepShift(-1); }

void TMainForm::PaintBox1MouseDown(Qt::MouseButton button, int x)
{
    SpectrumStore& store = *m_store;
    if (store.FilesOpened <= 0)
        return;
    if (button == Qt::LeftButton) {
        // Limited to 128 while still 64 bits wide, so a large channel cannot wrap to a small one
        // when narrowed. A press left of the margin keeps the old lower bound but still starts a
        // selection.
        if (x >= store.LeftMargin)
            store.AmpLow = static_cast<std::uint32_t>(std::min<std::int64_t>(channelAt(store, x), 128));
        if (store.AmpLow > 128)
            store.AmpLow = 128;
        store.Selecting = true;
    } else if (button == Qt::RightButton) {
        // Changes only how the plot is drawn, so no reduction is needed.
        store.FoldAutoMin = !store.FoldAutoMin;
        drawPlot();
    }
}

void TMainForm::PaintBox1MouseUp(Qt::MouseButton button, int x)
{
    SpectrumStore& store = *m_store;
    if (store.FilesOpened <= 0 || button != Qt::LeftButton)
        return;
    // Without a selection in progress the upper bound stays, but the rest of the handler still
    // runs.
    if (store.Selecting && x >= store.LeftMargin)
        store.AmpHigh = static_cast<std::uint32_t>(std::min<std::int64_t>(channelAt(store, x), 128));
    if (store.AmpHigh > 128)
        store.AmpHigh = 128;
    // Allows dragging either way: a press at channel 90 and a release at 40 give bounds 40 and 90.
    if (store.AmpLow > store.AmpHigh)
        std::swap(store.AmpLow, store.AmpHigh);
    setEditText(Edit1, QString::number(store.AmpLow));
    setEditText(Edit2, QString::number(store.AmpHigh));
    reduce();
    drawPlot();
    setEditColor(Edit1, kWhite);
    setEditColor(Edit2, kWhite);
    store.Selecting = false;
}

void TMainForm::PaintBox1MouseMove(int x)
{
    // Unlike the press and release handlers, this one also works with no file open. The clamp
    // holds the shown channel to 0..128 even beside the plot.
    const std::int64_t channel = std::clamp<std::int64_t>(channelAt(*m_store, x), 0, 128);
    Label3->setText(QStringLiteral("current: %1").arg(channel));
    Label3->adjustSize();
}

void TMainForm::Open1Click()
{
    SpectrumStore& store = *m_store;
    // Ends a selection before the modal dialog opens, so a later release does not take its
    // position as the upper bound.
    store.Selecting = false;
    OpenDialog1->setFilter(QStringLiteral("Mossbauer spectra files (*.big)|*.BIG"));
    if (!OpenDialog1->execute())
        return;
    std::vector<std::string> names;
    for (const QString& name : OpenDialog1->files())
        names.push_back(localName(name));
    // A failed load is reported and ends the command before the status bar, the fields and the
    // plot are touched.
    if (const FileResult loaded = LoadMatrixFiles(store, names); !loaded) {
        m_boxes.showMessage(shownMessage(loaded.message));
        return;
    }
    StatusBar1->setText(QStringLiteral("Открыто файлов: %1").arg(store.FilesOpened));
    // The bounds are shown as the store holds them after loading, before the reduction; the fields
    // turn white only once reduce and drawPlot have finished.
    setEditText(Edit1, QString::number(store.AmpLow));
    setEditText(Edit2, QString::number(store.AmpHigh));
    reduce();
    drawPlot();
    setEditColor(Edit1, kWhite);
    setEditColor(Edit2, kWhite);
}

// Common path of the save commands, which differ in dialog, filter and writer. The writer gets a
// const store, so saving cannot change the data. A failure it returns goes to the message box,
// while one it throws reaches dispatch and the error box.
void TMainForm::saveCommand(
    FileDialog& dialog, const char* filter, FileResult (*save)(const SpectrumStore&, const std::string&))
{
    m_store->Selecting = false;
    // Set at each call because two commands share SaveDialog2 with different filters.
    dialog.setFilter(QString::fromUtf8(filter));
    if (!dialog.execute())
        return;
    const QString name = dialog.fileName();
    if (const FileResult saved = save(*m_store, localName(name)); !saved) {
        m_boxes.showMessage(shownMessage(saved.message));
        return;
    }
    StatusBar1->setText(QStringLiteral("Файл %1 сохранён").arg(shownName(name)));
}

void TMainForm::Savebig1Click() { saveCommand(*SaveDialog1, "Mossbauer spectra files (*.big)|*.BIG", SaveMatrixFile); }

void TMainForm::Savespc1Click()
{
    saveCommand(*SaveDialog2, "Mossbauer spectra files (*.spc)|*.SPC", SaveSpectrumFile);
}

void TMainForm::SpeedButton4Click() { saveCommand(*SaveDialog2, "Data files (*.dat)|*.DAT", SaveAmplitudeTable); }

} // namespace velofold
