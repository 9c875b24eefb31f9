#!/usr/bin/env bash
# A page that tries every way out it knows, with no input at all, sends nothing
# and asks no name: the viewer runs in a network of its own (loopback only), whose
# resolver is a stub on 127.0.0.1:53 that notes every question, beside listeners
# for STUN, TURN and QUIC. Nothing is ever sent anywhere but the loopback.
if [ -z "${NO_NETWORK_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: a network namespace of its own needs root"; exit 77; }
  exec unshare --net --mount env NO_NETWORK_INSIDE=1 bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
ip link set lo up
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' > "$WORK/resolv.conf"
mount --bind "$WORK/resolv.conf" /etc/resolv.conf

# The stub resolver and the listeners: one line in $WORK/heard for each question
# or packet or connection.
cat > "$WORK/listen.py" <<'EOS'
import select, socket, sys
heard = open(sys.argv[1], "a", buffering=1)
socks = []
def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", port)); socks.append(("udp", port, s))
def tcp(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(8); socks.append(("tcp", port, s))
for port in (53, 3478, 3479, 4433, 443): udp(port)
for port in (53, 80, 443, 3478, 3479, 4433): tcp(port)
def question(data):
    # The name in the first question, as its labels.
    labels, i = [], 12
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode("ascii", "replace")); i += 1 + data[i]
    return ".".join(labels)
open(sys.argv[2], "w").close()   # listening
while True:
    ready, _, _ = select.select([s for _, _, s in socks], [], [])
    for kind, port, s in socks:
        if s not in ready: continue
        if kind == "udp":
            data, peer = s.recvfrom(65536)
            heard.write("udp %d %s\n" % (port, question(data) if port == 53 else len(data)))
            if port == 53:   # "no such name", so a resolver asked does not wait
                s.sendto(data[:2] + b"\x81\x83" + data[4:6] + b"\0\0\0\0\0\0" + data[12:], peer)
        else:
            c, _ = s.accept(); heard.write("tcp %d\n" % port); c.close()
EOS
python3 "$WORK/listen.py" "$WORK/heard" "$WORK/listening" &
LISTEN_PID=$!
trap 'kill $LISTEN_PID 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 50); do [ -e "$WORK/listening" ] && break; sleep 0.1; done
[ -e "$WORK/listening" ] || fail "the listeners did not start"
# The stub answers this machine's own look-ups, so one the engine made would be heard.
getent hosts check.example >/dev/null || true
grep -q "udp 53 check.example" "$WORK/heard" || fail "the stub resolver is not asked: $(cat "$WORK/heard")"
: > "$WORK/heard"

install_xdg_open
start_x
mkdir -p "$WORK/src"
cat > "$WORK/src/index.html" <<'EOS'
<html><head><title>Trying</title>
<link rel="dns-prefetch" href="//prefetch.secret.example"><link rel="preconnect" href="https://preconnect.secret.example">
</head><body><img src="http://img.secret.example/x.png"><script>
const tries = [];
const attempt = (what, run) => { try { run(); tries.push(what); } catch (e) { tries.push(what + ":refused"); } };
attempt("fetch", () => fetch("https://fetch.secret.example/").catch(() => {}));
attempt("websocket", () => new WebSocket("wss://ws.secret.example/"));
attempt("webtransport", () => new WebTransport("https://wt.secret.example:4433/wt"));
attempt("webtransport-ip", () => new WebTransport("https://127.0.0.1:4433/wt"));
attempt("webrtc", () => {
  const pc = new RTCPeerConnection({iceServers: [
    {urls: ["stun:stun.secret.example:3478", "stun:127.0.0.1:3478"]},
    {urls: ["turn:turn.secret.example:3479", "turn:127.0.0.1:3479", "turn:127.0.0.1:3479?transport=tcp"],
     username: "secret", credential: "x"}]});
  pc.createDataChannel("d");
  pc.createOffer().then((o) => pc.setLocalDescription(o));
});
attempt("beacon", () => navigator.sendBeacon("http://beacon.secret.example/", "secret"));
setTimeout(() => { document.title = "tried"; }, 6000);
</script></body></html>
EOS
bind_pages "Offline"
start_book "$WORK/book"
wait_for_window "Offline - tried" >/dev/null
# Late packets have had their time.
sleep 2
[ ! -s "$WORK/heard" ] || fail "the page reached out: $(sort "$WORK/heard" | uniq -c)"
[ ! -s "$XDG_OPEN_LOG" ] || fail "xdg-open was asked: $(cat "$XDG_OPEN_LOG")"
kill -TERM "$VIEWER_PID"; wait_for_exit 30
assert_temp_clean
echo "PASS: no packet and no question leave the book"
