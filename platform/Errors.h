#pragma once
// The two error types of the program. Every failure the reader may see is one of
// these, carrying the exact text that is shown. Where a fixed text stands for a
// lower failure, that failure rides along nested in it (std::throw_with_nested):
// the window shows the fixed text alone, book-binder the whole chain.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// The plain error: a message and nothing else.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// An input/output failure carrying the system's error code (errno), or one of our
// own codes below where the system reported no error (a read that came up short).
class EInOutError : public Exception {
public:
    EInOutError(int errorCode, const std::string& message) : Exception(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

// Our own codes, chosen outside the range of errno values.
constexpr int ErrReadBeyondEnd = 10038;    // a read delivered fewer bytes than asked
constexpr int ErrWriteShort = 10101;       // a write took fewer bytes than handed
constexpr int ErrInvalidFormat = 10200;    // a field read from a file holds an impossible value

// "I/O error 2: No such file or directory" style text for an error code.
std::string SysErrorMessage(int errorCode);

// Throws EInOutError for the current errno, the text naming what failed.
[[noreturn]] void RaiseLastOSError(const std::string& what);

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace platform {

// The message of e, then of each failure nested in it, outermost first.
std::vector<std::string> ErrorChain(const std::exception& e);

}  // namespace platform
