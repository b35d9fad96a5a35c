#!/usr/bin/env bash
# The main job on simulated cards, on an existing build: the driver host
# with two simulated cards, the HPS boot of both cards (zirCardBoot), the
# boot configuration applied to them (zirCardCtl -s), then each card's
# status (zirDevStatus) and its HPS's interfaces, images and sensors
# (zirWebClient -i), then the desktop application with its configuration
# daemon and what its web server answers for GET /cards. Everything runs below a private installation root
# unless ZIR_ROOT is set; the HPS REST servers listen on loopback
# (127.0.0.2 and 127.0.0.6).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${ZIR_BUILD_DIR:-build}/bin" && pwd)

for program in com.brimlow.zir.driver.pci zirSimCtl zirCardBoot zirCardCtl zirDevStatus zirWebClient; do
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

host_pid=""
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

section "Driver host with two simulated cards (ZIR_ROOT=$ZIR_ROOT)"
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
echo "(driver log: $ZIR_ROOT/host.log)"

# The boot configuration: kept when the root already has one, otherwise a
# default whose tunnel network is 127.0.0.1, so that the HPS addresses lie
# on loopback.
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
    cat >"$config" <<EOF
{
    "version": 3,
    "ptp": {
        "announceReceiptTimeout": 3,
        "domainNumber": 127,
        "logAnnounceInterval": -3,
        "logDelayReqInterval": -3,
        "unicast_delay_req": 0
    },
    "devices": [
        {
            "device_id": 0,
            "chip_id": "",
            "maceth0": { "ip_addr": "192.168.10.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 100 },
            "maceth1": { "ip_addr": "192.168.20.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 200 }
        },
        {
            "device_id": 1,
            "chip_id": "",
            "maceth0": { "ip_addr": "192.168.11.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 100 },
            "maceth1": { "ip_addr": "192.168.21.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 200 }
        }
    ],
    "mactun": { "ip_addr": "127.0.0.1", "server_port": $port }
}
EOF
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
# SIGTERM quits it through its termination steps.
kill -TERM "$app_pid" 2>/dev/null || true
app_status=0
wait "$app_pid" || app_status=$?
echo "Brimlow Utility quit with status $app_status (app log: $app_log)"

section "Stopping the driver host"
stop_host
echo "done"
