/*
 * Turns error codes into text and exceptions, and unrolls nested exceptions into a list of
 * messages, each level found by ErrorChain calling itself on the cause it rethrows.
 */
#include "Errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

std::string SysErrorMessage(int errorCode)
{
    switch (errorCode) {
    case ErrReadBeyondEnd: return "Read beyond end of file";
    case ErrWriteShort: return "Disk full or short write";
    case ErrInvalidFormat: return "Invalid data in file";
    default: return std::strerror(errorCode);
    }
}

void RaiseLastOSError(const std::string& what)
{
    // Copied first, since building the strings below may change errno.
    const int code = errno;
    throw EInOutError(code, what + ": " + SysErrorMessage(code));
}

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string result;
    if (length > 0) {
        // One byte more for the terminator: "%d" with 42 measures 2, takes 3 bytes and keeps 2.
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        result.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return result;
}

namespace platform {

std::vector<std::string> ErrorChain(const std::exception& e)
{
    std::vector<std::string> chain{e.what()};
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    // rethrow_nested ends the program when nothing is nested, so a null pointer stops here.
    if (!nested || !nested->nested_ptr())
        return chain;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        for (std::string& text : ErrorChain(cause))
            chain.push_back(std::move(text));
    } catch (...) {
        chain.push_back("an error of unknown type");
    }
    return chain;
}

}  // namespace platform
