/*
 * Reads a thread's accumulated CPU time from /proc and sets it against the wall clock. Start
 * stores both readings as the baseline; RunShare takes them again and divides the two differences,
 * so without a Start it returns -1.
 */
#include "RendererClock.h"

#include <QDateTime>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

qint64 MainThreadRunTime(qint64 pid)
{
    if (pid <= 0)
        return -1;
    // The main thread's id equals the process id; the process's own stat file would sum all its
    // threads instead.
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return -1;
    char line[1024];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // The command name stands in parentheses and may hold anything: the fields
    // counted here start behind the last ')' with the state (field 3); user and
    // system time are fields 14 and 15.
    const char* p = std::strrchr(line, ')');
    if (!p)
        return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return -1;
    // 250 ticks at 100 per second give 2500 ms.
    return static_cast<qint64>((utime + stime) * 1000ULL / static_cast<unsigned long long>(ticks));
}

void TRendererClock::Start(qint64 processId)
{
    pid = processId;
    startWall = QDateTime::currentMSecsSinceEpoch();
    startRun = MainThreadRunTime(pid);
}

qint64 TRendererClock::Elapsed() const
{
    return QDateTime::currentMSecsSinceEpoch() - startWall;
}

double TRendererClock::RunShare() const
{
    const qint64 run = MainThreadRunTime(pid);
    const qint64 wall = Elapsed();
    // Wall time is zero right after Start and negative once the system clock is set back; neither
    // gives a share.
    if (startRun < 0 || run < 0 || wall <= 0)
        return -1;
    return static_cast<double>(run - startRun) / static_cast<double>(wall);
}
