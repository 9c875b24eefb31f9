/*
 * Tests the effective user id, so setuid-root programs count too.
 */
#include "Process.h"

#include <unistd.h>

namespace platform {

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

}  // namespace platform
