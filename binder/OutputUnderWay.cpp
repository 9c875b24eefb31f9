// The book or archive that bind and pack write, while they write it: a
// temporary file beside the output that becomes the output only when complete.
// An interrupted run removes it (the destructors that would never run), a
// later run for the same output removes what a crashed one left, and every
// failure names the output, which is the file the user knows.
#include "Binder.h"

#include "platform/Errors.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binder {

namespace {

constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler removes: written before it is armed, read only by it.
char pendingTemp[PATH_MAX + 1];
volatile sig_atomic_t tempArmed = 0;

extern "C" void RemoveTempAndDie(int sig)
{
    if (tempArmed)
        ::unlink(pendingTemp);
    // Ended by the signal itself, as the shell and the user's scripts expect.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The signals above held back while the temporary is made and armed, so that
// none can end the run between the two.
class TSignalsHeld {
public:
    TSignalsHeld()
    {
        sigset_t set;
        ::sigemptyset(&set);
        for (const int sig : InterruptSignals)
            ::sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~TSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

private:
    sigset_t old;
};

// A signal the user's shell ignores (nohup) stays ignored.
void CatchInterrupts()
{
    for (const int sig : InterruptSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            continue;
        struct sigaction catcher {};
        catcher.sa_handler = RemoveTempAndDie;
        ::sigemptyset(&catcher.sa_mask);
        ::sigaction(sig, &catcher, nullptr);
    }
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether name is one of platform::TAtomicOutput's temporaries for base:
// "." + base + "." and the six letters or digits mkstemp puts in.
bool IsTempOf(const std::string& name, const std::string& base)
{
    if (name.size() != base.size() + 8 || name[0] != '.' || name.compare(1, base.size(), base) != 0 ||
        name[base.size() + 1] != '.')
        return false;
    for (size_t i = base.size() + 2; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// The message of e and its causes with every mention of temp replaced by output.
std::string NamingOutput(const std::exception& e, const std::string& temp, const std::string& output)
{
    std::string text;
    for (std::string part : platform::ErrorChain(e)) {
        for (size_t at = part.find(temp); at != std::string::npos; at = part.find(temp, at + output.size()))
            part.replace(at, temp.size(), output);
        text += (text.empty() ? "" : ": ") + part;
    }
    return text;
}

} // namespace

size_t RemoveStaleTemporaries(const std::string& output, int64_t olderThanSeconds)
{
    const std::string folder = platform::FolderOf(output);
    const std::string base = BaseName(output);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    const time_t before = ::time(nullptr) - static_cast<time_t>(olderThanSeconds);
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTempOf(name, base))
            continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        // Only plain files of ours, untouched for that long: a run under way
        // keeps writing to its own.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_mtime < before && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

void WriteOutputFile(const std::string& output, unsigned mode, const std::function<void(TFileStream&)>& write)
{
    RemoveStaleTemporaries(output, StaleTemporaryAge);
    std::unique_ptr<platform::TAtomicOutput> out;
    {
        const TSignalsHeld held;
        out = std::make_unique<platform::TAtomicOutput>(output);
        const std::string& temp = out->TempName();
        if (temp.size() < sizeof pendingTemp) {
            std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
            tempArmed = 1;
        }
        CatchInterrupts();
    }
    const std::string temp = out->TempName();
    try {
        write(out->Stream());
        out->Commit(mode);
        tempArmed = 0;
    } catch (const std::exception& e) {
        tempArmed = 0;
        const std::string message = NamingOutput(e, temp, output);
        out.reset();   // the temporary goes before the message is told
        throw Exception(message);
    }
}

}  // namespace binder
