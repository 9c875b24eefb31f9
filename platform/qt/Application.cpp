#include "Application.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace {

std::string& TitleStore()
{
    static std::string title;
    return title;
}

TMessageBoxHook& Hook()
{
    static TMessageBoxHook hook;
    return hook;
}

// Ctrl+C copies what the box says, caption and text, as readers of error boxes
// are used to; Qt does that on Windows only.
class TMessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Copy)) {
            const QString rule = QStringLiteral("---------------------------\n");
            QGuiApplication::clipboard()->setText(rule + windowTitle() + u'\n' + rule + text() + u'\n' + rule);
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

QPointer<QWidget>& Owner()
{
    static QPointer<QWidget> owner;
    return owner;
}

// Keeps a box above the owner window. The browser engine makes the owner's native
// window anew the first time it draws (for its GPU surface), and a window newly
// put on the screen lands on top: without a window manager nobody else would put
// the box back above it.
class TKeepAbove : public QObject
{
public:
    TKeepAbove(QWidget* shownBox, QWidget* ownerWindow) : QObject(shownBox), box(shownBox), owner(ownerWindow)
    {
        ownerWindow->installEventFilter(this);
        WatchNativeWindow();
    }
    ~TKeepAbove() override
    {
        if (owner)
            owner->removeEventFilter(this);
        if (native)
            native->removeEventFilter(this);
    }

    void Raise()
    {
        if (owner && owner->windowHandle() && box->windowHandle())
            box->windowHandle()->setTransientParent(owner->windowHandle());
        box->raise();
        box->activateWindow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A remade native window is a new QWindow, mapped (exposed) a little later.
        if (watched == owner && event->type() == QEvent::WinIdChange)
            WatchNativeWindow();
        if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show
            || event->type() == QEvent::WindowActivate || event->type() == QEvent::Expose)
            QTimer::singleShot(0, box, [this] { Raise(); });
        return false;
    }

private:
    void WatchNativeWindow()
    {
        if (native)
            native->removeEventFilter(this);
        native = owner ? owner->windowHandle() : nullptr;
        if (native)
            native->installEventFilter(this);
    }

    QWidget* box;
    QPointer<QWidget> owner;
    QPointer<QWindow> native;
};

void Present(const TMessageBoxRequest& request)
{
    if (Hook()) {
        Hook()(request);
        return;
    }
    TMessageBox box(request.Icon, request.Caption, request.Text, QMessageBox::Ok);
    if (QWidget* owner = Owner(); owner && owner->isVisible()) {
        box.winId();   // the native window, so it can be made transient before it is shown
        if (owner->windowHandle())
            box.windowHandle()->setTransientParent(owner->windowHandle());
        auto* keep = new TKeepAbove(&box, owner);
        QTimer::singleShot(0, &box, [keep] { keep->Raise(); });
    }
    box.exec();
}

} // namespace

void SetApplicationTitle(const std::string& title)
{
    TitleStore() = title;
}

const std::string& ApplicationTitle()
{
    return TitleStore();
}

void SetMessageBoxOwner(QWidget* window)
{
    Owner() = window;
}

void SetMessageBoxHook(TMessageBoxHook hook)
{
    Hook() = std::move(hook);
}

void ShowMessage(const std::string& text, QMessageBox::Icon icon)
{
    Present({QStringLiteral("Error"), QString::fromLocal8Bit(text), icon});
}

std::string StandardErrorText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

void ShowStandardErrorMessage(const std::string& message)
{
    Present({QString::fromLocal8Bit(ApplicationTitle()), QString::fromLocal8Bit(StandardErrorText(message)),
             QMessageBox::Critical});
}
