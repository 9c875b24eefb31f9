#pragma once
// The browser engine's own ways out of the book, which no request guard sees: a
// shared worker's loads (they belong to no page), WebRTC's STUN and TURN packets,
// WebTransport's QUIC, and the engine's name look-ups (a host name of a STUN
// server, a DNS prefetch). They are turned off in the engine itself, by the
// switches it reads when it starts.
#include <QByteArray>

// flags (the engine's switches as QTWEBENGINE_CHROMIUM_FLAGS holds them) with the
// book's confinement added; a list of disabled features already there is kept
// and extended.
QByteArray ConfinedEngineFlags(const QByteArray& flags);

// While one lives, the engine started in this process starts confined; the
// reader's own QTWEBENGINE_CHROMIUM_FLAGS comes back when it goes, so programs
// started for the desktop (the reader's browser) do not inherit the switches.
class TConfinedEngineStart
{
public:
    TConfinedEngineStart();
    ~TConfinedEngineStart();
    TConfinedEngineStart(const TConfinedEngineStart&) = delete;
    TConfinedEngineStart& operator=(const TConfinedEngineStart&) = delete;

private:
    bool wasSet;
    QByteArray readerFlags;
};
