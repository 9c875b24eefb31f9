#include "Application.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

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

void Present(const TMessageBoxRequest& request)
{
    if (Hook()) {
        Hook()(request);
        return;
    }
    TMessageBox box(request.Icon, request.Caption, request.Text, QMessageBox::Ok);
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
