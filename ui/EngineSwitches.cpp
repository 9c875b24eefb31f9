#include "EngineSwitches.h"

#include <QList>
#include <QtGlobal>

namespace {

constexpr const char* FlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// Switches of the engine that take a comma-separated list, and what the book adds
// to each.
struct TListSwitch {
    const char* Name;
    const char* Added;
};
constexpr TListSwitch ListSwitches[] = {
    // WebTransport speaks QUIC to any address a page names.
    {"--disable-blink-features=", "WebTransport"},
};

// Switches the book sets outright.
constexpr const char* PlainSwitches[] = {
    // Its loads reach neither a page's nor the profile's guard.
    "--disable-shared-workers",
    // No QUIC to anywhere.
    "--disable-quic",
    // No UDP for WebRTC at all (no proxy is set, so none is "proxied"): no STUN,
    // no TURN over UDP, no host candidates.
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    // Every host name, and every address given as one (a TURN server over TCP),
    // resolves to nothing: no DNS question leaves, no TCP connection starts.
    "--host-resolver-rules=\"MAP * ~NOTFOUND\"",
};

} // namespace

QByteArray ConfinedEngineFlags(const QByteArray& flags)
{
    QList<QByteArray> parts = flags.split(' ');
    for (const TListSwitch& list : ListSwitches) {
        bool merged = false;
        for (QByteArray& part : parts) {
            if (part.startsWith(list.Name)) {
                part += part.size() > qsizetype(qstrlen(list.Name)) ? QByteArray(",") + list.Added : QByteArray(list.Added);
                merged = true;
            }
        }
        if (!merged)
            parts.append(QByteArray(list.Name) + list.Added);
    }
    for (const char* plain : PlainSwitches)
        parts.append(plain);
    return parts.join(' ');
}

TConfinedEngineStart::TConfinedEngineStart()
    : wasSet(qEnvironmentVariableIsSet(FlagsVariable)), readerFlags(qgetenv(FlagsVariable))
{
    qputenv(FlagsVariable, ConfinedEngineFlags(readerFlags));
}

TConfinedEngineStart::~TConfinedEngineStart()
{
    if (wasSet)
        qputenv(FlagsVariable, readerFlags);
    else
        qunsetenv(FlagsVariable);
}
