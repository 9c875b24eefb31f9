/*
 * Starts xdg-open with a copy of this process's environment, in which the launcher's settings are
 * replaced by the reader's where notes were taken. The process's own environment is not changed.
 */
#include "DesktopOpener.h"

#include "platform/DetachedProcess.h"
#include "platform/ReaderEnvironment.h"

#include <QStandardPaths>

#include <algorithm>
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
        // The "=" keeps a name from matching a longer one that begins the same way.
        auto named = [](const std::string& v, const std::string& name) { return v.rfind(name + "=", 0) == 0; };
        // The old entries go first, so that no restored name appears twice.
        std::erase_if(environment, [&](const std::string& v) {
            return named(v, "LD_LIBRARY_PATH") ||
                   std::any_of(platform::QtPathVariables.begin(), platform::QtPathVariables.end(),
                               [&](const std::string& name) { return named(v, name); });
        });
        // With no Value the variable stays absent, which differs from setting it empty.
        if (libraries.Value)
            environment.push_back("LD_LIBRARY_PATH=" + *libraries.Value);
        for (const auto& [name, value] : libraries.QtVariables)
            environment.push_back(name + "=" + value);
    }
    return platform::StartDetached(opener.toLocal8Bit().toStdString(), {url.toEncoded().toStdString()}, environment);
}
