/*
 * Looks xdg-open up on the PATH and starts it detached, with the encoded address as its single
 * argument and an environment list that may first have its library path swapped.
 */
#include "DesktopOpener.h"

#include "platform/DetachedProcess.h"
#include "platform/ReaderEnvironment.h"

#include <QStandardPaths>

#include <string>
#include <vector>

bool OpenOnDesktop(const QUrl& url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return false;
    // Everything else as this process has it, byte for byte.
    std::vector<std::string> environment = platform::CurrentEnvironment();
    const platform::TReaderLibraryPath& libraries = platform::DesktopLibraryPath();
    if (libraries.Set) {
        // Old entries go first; when Value is empty the variable then stays unset.
        std::erase_if(environment, [](const std::string& v) { return v.rfind("LD_LIBRARY_PATH=", 0) == 0; });
        if (libraries.Value)
            environment.push_back("LD_LIBRARY_PATH=" + *libraries.Value);
    }
    return platform::StartDetached(opener.toLocal8Bit().toStdString(), {url.toEncoded().toStdString()}, environment);
}
