// Where the running viewer's book comes from: its own program file and the
// records in it.
#include "app/BookLocator.h"
#include "app/MainUnit.h"
#include "platform/FileSystem.h"

TBookSource RunningProgramBook()
{
    return {ExecutablePath(), CurrentBookLocator(), CurrentAttachMarker()};
}
