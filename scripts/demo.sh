#!/usr/bin/env bash
# The main job on simulated cards, on an existing build: the driver host
# with two simulated cards, the HPS boot of both cards (zirCardBoot), the
# boot configuration applied to them (zirCardCtl -s), then each card's
# status (zirDevStatus) and its HPS's interfaces, images and sensors
# (zirWebClient -i), then the desktop application with its configuration
# daemon and what its web server answers for GET /cards, and last a few
# seconds of 1080p59.94 video and of audio streamed from card 0 to card 1
# by the stream programs, with what each side sent, received and lost.
# Everything runs below a private installation root (removed at the end)
# unless ZIR_ROOT is set; the HPS REST servers listen on loopback
# (127.0.0.2 and 127.0.0.6).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${ZIR_BUILD_DIR:-build}/bin" && pwd)

for program in com.brimlow.zir.driver.pci zirSimCtl zirCardBoot zirCardCtl zirDevStatus zirWebClient \
    qvn_stream_sender qvn_stream_receiver; do
    if [ ! -x "$bin/$program" ]; then
        echo "demo: $bin/$program is not built (run scripts/build.sh)" >&2
        exit 1
    fi
done

private=""
if [ -z "${ZIR_ROOT:-}" ]; then
    private=$(mktemp -d /tmp/zir-demo.XXXXXX)
    export ZIR_ROOT="$private"
fi
mkdir -p "$ZIR_ROOT"

# Where a file of the run can be looked at afterwards; nothing for a private
# root, which is removed at exit.
kept() {
    if [ -z "$private" ]; then
        printf ' (%s: %s)' "$1" "$2"
    fi
}

host_pid=""
stream_pids=()
stop_streams() {
    local pid
    for pid in "${stream_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    stream_pids=()
}
stop_host() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
        wait "$host_pid" || true
    fi
    host_pid=""
}
stop_daemons() {
    # The service supervisors this root registered (the configuration
    # daemon installed by the application), with their daemons.
    local pids
    pids=$(pgrep -f -- "zirServiceSupervisor --record $ZIR_ROOT/" || true)
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        while kill -0 "$pid" 2>/dev/null; do
            sleep 0.1
        done
    done
}
cleanup() {
    stop_streams
    stop_host
    stop_daemons
    if [ -n "$private" ]; then
        rm -rf "$private"
    fi
}
trap cleanup EXIT

section() {
    printf '\n### %s\n' "$*"
}

if [ -n "$private" ]; then
    section "Driver host with two simulated cards (in a private installation root, removed at the end)"
else
    section "Driver host with two simulated cards (ZIR_ROOT=$ZIR_ROOT)"
fi
"$bin/com.brimlow.zir.driver.pci" --simulate 2 2>>"$ZIR_ROOT/host.log" &
host_pid=$!
for _ in $(seq 1 150); do
    [ -S "$ZIR_ROOT/run/zir/zirSim.sock" ] && [ -S "$ZIR_ROOT/run/zir/zirPCIService.sock" ] && break
    if ! kill -0 "$host_pid" 2>/dev/null; then
        echo "demo: the driver host ended; its log:" >&2
        cat "$ZIR_ROOT/host.log" >&2
        exit 1
    fi
    sleep 0.1
done
# The host's own lines; its log lines (standard error where no system log
# runs) stay in the file.
grep -v '^\[com\.brimlow' "$ZIR_ROOT/host.log" || true
[ -n "$private" ] || echo "(driver log: $ZIR_ROOT/host.log)"

# The boot configuration: kept when the root already has one, otherwise the
# repository's sample (tunnel network 127.0.0.1, so that the HPS addresses
# lie on loopback) with a free HPS port.
config_dir="$ZIR_ROOT/Library/Application Support/Brimlow/config"
config="$config_dir/hps_boot.json"
mkdir -p "$config_dir"
port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.2/$1") 2>/dev/null && ! (exec 3<>"/dev/tcp/127.0.0.6/$1") 2>/dev/null
}
if [ -f "$config" ]; then
    port=$(sed -n 's/.*"server_port"[^0-9]*\([0-9][0-9]*\).*/\1/p' "$config" | head -n 1)
    port=${port:-8080}
else
    port=18080
    while ! port_free "$port"; do
        port=$((port + 1))
    done
    sed "s/\"server_port\": 8080/\"server_port\": $port/" sim/hps_boot.json >"$config"
fi
for card in 0 1; do
    "$bin/zirSimCtl" hps_port "card=$card" "port=$port" >/dev/null
done

section "zirCardBoot"
"$bin/zirCardBoot"

section "hps_boot.json after the boot"
cat "$config"
echo

section "zirCardCtl -s"
"$bin/zirCardCtl" -s "$config"

for card in 0 1; do
    section "Card $card: zirDevStatus -a $card"
    "$bin/zirDevStatus" -a "$card"
    section "Card $card: zirWebClient -N maceth$((2 * card)) -i"
    "$bin/zirWebClient" -N "maceth$((2 * card))" -i
done

section "Brimlow Utility with the configuration daemon"
app_bin="$bin/Brimlow Utility"
if [ ! -x "$app_bin" ] || [ ! -x "$bin/BrimlowUtilityDaemon" ]; then
    echo "demo: $app_bin or $bin/BrimlowUtilityDaemon is not built (run scripts/build.sh)" >&2
    exit 1
fi
# The web server on a free port of this root's own settings.
prefs="$ZIR_ROOT/Library/Preferences"
mkdir -p "$prefs"
printf '[General]\nHTTPServerPort=0\n' >"$prefs/com.brimlow.utility.ini"
# A virtual X server when asked for (ZIR_DEMO_X=1); without a display the
# offscreen platform.
launcher=()
if [ "${ZIR_DEMO_X:-0}" = 1 ]; then
    launcher=(xvfb-run -a)
    export QT_QPA_PLATFORM=xcb
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
app_log="$ZIR_ROOT/utility.log"
"${launcher[@]}" "$app_bin" --install-daemon --quit-after-ms 20000 >"$app_log" 2>&1 &
app_pid=$!
address=""
for _ in $(seq 1 300); do
    address=$(sed -n 's/^Web server: \(http[^ ]*\)$/\1/p' "$app_log" | head -n 1)
    [ -n "$address" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$address" ]; then
    echo "demo: Brimlow Utility did not start its web server; its log:" >&2
    cat "$app_log" >&2
    exit 1
fi
echo "Web server: $address"
# The card list fills in after the first scan.
cards="[]"
for _ in $(seq 1 100); do
    cards=$(curl -s --max-time 5 "${address}cards" || true)
    [ -n "$cards" ] && [ "$cards" != "[]" ] && break
    sleep 0.2
done
echo "GET ${address}cards:"
echo "$cards"
grep -E 'Status|daemon|Daemon' "$app_log" | head -n 5 || true
# SIGTERM quits it through its termination steps; under xvfb-run it goes
# to the application, not to the launcher (which passes its status on).
app_target=$app_pid
if [ "${#launcher[@]}" -gt 0 ]; then
    app_target=$(pgrep -P "$app_pid" -f -- "$app_bin" | head -n 1 || true)
    app_target=${app_target:-$app_pid}
fi
kill -TERM "$app_target" 2>/dev/null || true
app_status=0
wait "$app_pid" || app_status=$?
echo "Brimlow Utility quit with status $app_status$(kept "app log" "$app_log")"

section "Streams from card 0 to card 1: 1080p59.94 video and audio"
# Each essence is one receiving process on card 1 and one sending process on
# card 0, joined by a multicast group on the cards' media network. The
# sender writes on the card clock's grid (59.94 frames or 1000 audio blocks
# a second), first while the receiver gets ready, then the counted units;
# each program writes a digest line per unit: RTP timestamp and status.
streams="$ZIR_ROOT/streams"
mkdir -p "$streams"
video_frames=300   # five seconds
audio_blocks=1250  # five seconds of 4 ms blocks
start_stream() {  # name program args...
    local name=$1 program=$2
    shift 2
    "$bin/$program" "$@" >"$streams/$name.out" 2>"$streams/$name.err" &
    stream_pids+=($!)
}
wait_started() {  # name pid
    for _ in $(seq 1 300); do
        grep -q '^started ' "$streams/$1.out" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo: the stream program $1 did not start:" >&2
    cat "$streams/$1.err" >&2
    return 1
}
for essence in video audio; do
    if [ "$essence" = video ]; then
        media=(--media video --format 0 --group 239.20.0.1 --port 5004)
        count=$video_frames
    else
        media=(--media audio --channels 8 --block-ms 4 --group 239.20.1.1 --port 5006)
        count=$audio_blocks
    fi
    files=(--digest "$streams/$essence.rx.digest" --ready "$streams/$essence.ready" --done "$streams/$essence.done")
    start_stream "$essence.rx" qvn_stream_receiver --role receive --card 1 --max-seconds 120 "${media[@]}" \
        "${files[@]}"
    wait_started "$essence.rx" "${stream_pids[-1]}"
    files[1]="$streams/$essence.tx.digest"
    start_stream "$essence.tx" qvn_stream_sender --role send --card 0 --frames "$count" --max-seconds 120 \
        "${media[@]}" "${files[@]}"
    wait_started "$essence.tx" "${stream_pids[-1]}"
done
echo "streaming: $video_frames video frames and $audio_blocks audio blocks ..."
stream_status=0
for pid in "${stream_pids[@]}"; do
    wait "$pid" || stream_status=1
done
stream_pids=()
if [ "$stream_status" != 0 ]; then
    for file in "$streams"/*.err; do
        [ -s "$file" ] && { echo "$(basename "$file"):"; cat "$file"; }
    done >&2
fi
# Sent: units the card sent (status 0), those written while the receiver got
# ready apart; not sent: units the library reported the card did not send.
# Received: units read whole (status 0, nothing missing); incomplete: read
# with parts missing. Lost: counted units sent whose timestamp never arrived
# whole.
summary() {  # essence unit-name
    awk -v essence="$1" -v unit="$2" '
        FNR == 1 { file++ }
        file == 1 && $1 == "unit" {
            if ($6 != 0) { notsent++ } else if ($16 == 1) { preroll++ } else { sent++; want[$4] = 1 }
        }
        file == 2 && $1 == "unit" {
            if ($6 == 0 && $8 == 0) { whole++; got[$4] = 1 } else { incomplete++ }
        }
        file == 2 && $1 == "stat" && $2 == "lost" { buffers = $3 }
        END {
            for (rtp in want) if (!(rtp in got)) lost++
            printf "%s  card 0 sent %d %s (and %d while card 1 got ready), %d not sent\n", essence, sent, unit, preroll, notsent
            printf "%s  card 1 received %d whole, %d incomplete; lost %d of the %d sent; receive buffers lost: %d\n", \
                essence, whole, incomplete, lost, sent, buffers
        }' "$streams/$1.tx.digest" "$streams/$1.rx.digest"
}
if [ -s "$streams/video.tx.digest" ] && [ -s "$streams/video.rx.digest" ]; then
    summary video frames
fi
if [ -s "$streams/audio.tx.digest" ] && [ -s "$streams/audio.rx.digest" ]; then
    summary audio blocks
fi
if [ "$stream_status" != 0 ]; then
    echo "demo: a stream program failed" >&2
    exit 1
fi

section "Stopping the driver host"
stop_host
echo "done"
