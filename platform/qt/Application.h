#pragma once
// What the program needs of the application object beyond Qt: its own title (Qt's
// applicationDisplayName would be appended to every window caption), message boxes
// without an owner, and the standard report of an error that leaves a handler.
#include <QMessageBox>
#include <QString>

#include <exception>
#include <functional>
#include <string>
#include <utility>

// The title that labels the program and captions its error reports.
void SetApplicationTitle(const std::string& title);
const std::string& ApplicationTitle();

// One message box as it would be shown, for the hook below.
struct TMessageBoxRequest {
    QString Caption;
    QString Text;
    QMessageBox::Icon Icon;
};

// While a hook is set every message box goes to it instead of the screen, so
// tests can read what would have been shown without a modal loop blocking them.
using TMessageBoxHook = std::function<void(const TMessageBoxRequest&)>;
void SetMessageBoxHook(TMessageBoxHook hook);

// The window that message boxes stand above while it is on the screen. A box keeps
// no owner in Qt's sense (its caption and modality stay those of an ownerless
// box), but it is shown transient for this window and raised above it whenever
// the window comes back onto the screen, with or without a window manager.
class QWidget;
void SetMessageBoxOwner(QWidget* window);

// A message box with no owner window, the caption "Error" (what the system puts on
// a box that brings none) and an OK button.
void ShowMessage(const std::string& text, QMessageBox::Icon icon);

// The report of an error that escaped a handler: captioned with the application
// title, an error icon, OK. A full stop is added when the text's last character
// sorts after the full stop, so "Archive file not found" reads as a sentence while
// "...corrupted." and "...file!" stay as they are.
std::string StandardErrorText(const std::string& message);
void ShowStandardErrorMessage(const std::string& message);

// Runs one handler. Qt must never see an exception leave a slot, so whatever
// escapes is reported here and the program goes on.
template <typename Handler>
void Guarded(Handler&& handler) noexcept
{
    try {
        try {
            std::forward<Handler>(handler)();
        } catch (const std::exception& error) {
            ShowStandardErrorMessage(error.what());
        } catch (...) {
            ShowStandardErrorMessage("Unknown error");
        }
    } catch (...) {
        // Reporting itself failed (out of memory); there is no one left to tell.
    }
}
