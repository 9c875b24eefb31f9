/*
 * Carries the reader's library and Qt path settings from the launcher to the programs started
 * later, as notes in the environment. SetAsideQtPathVariables and ReaderLibraryPathNote make the
 * notes; TakeReaderLibraryPath turns them back into values and deletes them. What it returns must
 * be given to UseReaderLibraryPath before DesktopLibraryPath can report it.
 */
#include "ReaderEnvironment.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr const char* UnsetNote = "unset";
constexpr const char* SetPrefix = "set:";

TReaderLibraryPath readerPath;

}  // namespace

const std::vector<std::string> QtPathVariables = {
    "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH",
    "QML_DISK_CACHE_PATH", "QT_QPA_FONTDIR", "QT_LOGGING_CONF", "QT_VULKAN_LIB", "QTWEBENGINEPROCESS_PATH",
    "QTWEBENGINE_RESOURCES_PATH", "QTWEBENGINE_LOCALES_PATH", "QTWEBENGINE_DICTIONARIES_PATH",
    // The engine's setuid sandbox helper.
    "CHROME_DEVEL_SANDBOX",
};

std::string ReaderVariableNote(const std::string& variable)
{
    return "BOOK_VIEWER_READER_" + variable;
}

void SetAsideQtPathVariables()
{
    // The value is noted before its variable is removed. Where the reader set none, a note
    // inherited from outside is deleted, so it cannot pass for the reader's value.
    for (const std::string& name : QtPathVariables) {
        if (const char* value = ::getenv(name.c_str()))
            ::setenv(ReaderVariableNote(name).c_str(), value, 1);
        else
            ::unsetenv(ReaderVariableNote(name).c_str());
        ::unsetenv(name.c_str());
    }
}

std::string ReaderLibraryPathNote(const char* readerValue)
{
    return readerValue ? SetPrefix + std::string(readerValue) : UnsetNote;
}

TReaderLibraryPath TakeReaderLibraryPath(const char* variable)
{
    TReaderLibraryPath path;
    if (const char* note = ::getenv(variable)) {
        const size_t prefix = std::strlen(SetPrefix);
        // Set without a Value: the reader had no such variable. "set:" alone gives an empty Value
        // instead, so the two cases stay distinct.
        if (std::strcmp(note, UnsetNote) == 0) {
            path.Set = true;
        } else if (std::strncmp(note, SetPrefix, prefix) == 0) {
            path.Set = true;
            path.Value = std::string(note + prefix);
        }
    }
    ::unsetenv(variable);
    // The Qt notes are removed in either case, but count only when the library path note was
    // recognised.
    for (const std::string& name : QtPathVariables) {
        const std::string note = ReaderVariableNote(name);
        if (const char* value = ::getenv(note.c_str()); value && path.Set)
            path.QtVariables.emplace_back(name, value);
        ::unsetenv(note.c_str());
    }
    return path;
}

void UseReaderLibraryPath(const TReaderLibraryPath& path)
{
    readerPath = path;
}

const TReaderLibraryPath& DesktopLibraryPath()
{
    return readerPath;
}

}  // namespace platform
