#!/usr/bin/env bash
# Brimlow Utility under AddressSanitizer: the driver host of the normal
# build with two simulated cards (booted as scripts/demo.sh does), the
# application of an address-sanitized build started offscreen, waited for
# until its web server lists both cards, then ended with SIGTERM (its
# termination steps). Exits non-zero on any sanitizer report or unclean end.
#   cmake -S . -B build-asan -G Ninja -DZIR_SANITIZE=address -DZIR_BUILD_TESTS=OFF -DZIR_BUILD_BENCH=OFF
#   cmake --build build-asan --target BrimlowUtility
#   scripts/utility-asan.sh [build] [build-asan]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build}/bin" && pwd)
asan_bin=$(cd "${2:-build-asan}/bin" && pwd)
root=$(mktemp -d /tmp/zir-asan.XXXXXX)
export ZIR_ROOT="$root"
host_pid=""
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid"
        wait "$host_pid" || true
    fi
    rm -rf "$root"
}
trap cleanup EXIT

"$bin/com.brimlow.zir.driver.pci" --simulate 2 2>>"$root/host.log" &
host_pid=$!
for _ in $(seq 1 300); do
    [ -S "$root/run/zir/zirSim.sock" ] && [ -S "$root/run/zir/zirPCIService.sock" ] && break
    sleep 0.1
done
config_dir="$root/Library/Application Support/Brimlow/config"
mkdir -p "$config_dir"
port=18180
while (exec 3<>"/dev/tcp/127.0.0.2/$port") 2>/dev/null || (exec 3<>"/dev/tcp/127.0.0.6/$port") 2>/dev/null; do
    port=$((port + 1))
done
cat >"$config_dir/hps_boot.json" <<JSON
{
    "version": 3,
    "ptp": { "announceReceiptTimeout": 3, "domainNumber": 127, "logAnnounceInterval": -3, "logDelayReqInterval": -3, "unicast_delay_req": 0 },
    "devices": [
        { "device_id": 0, "chip_id": "",
          "maceth0": { "ip_addr": "192.168.10.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 100 },
          "maceth1": { "ip_addr": "192.168.20.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 200 } },
        { "device_id": 1, "chip_id": "",
          "maceth0": { "ip_addr": "192.168.11.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 100 },
          "maceth1": { "ip_addr": "192.168.21.2", "netmask": "255.255.255.0", "tos": 184, "ttl": 64, "vlan_id": 200 } }
    ],
    "mactun": { "ip_addr": "127.0.0.1", "server_port": $port }
}
JSON
for card in 0 1; do
    "$bin/zirSimCtl" hps_port "card=$card" "port=$port" >/dev/null
done
if ! "$bin/zirCardBoot" >"$root/boot.log" 2>&1; then
    echo "utility-asan: zirCardBoot failed:" >&2
    cat "$root/boot.log" >&2
    exit 1
fi

prefs="$root/Library/Preferences"
mkdir -p "$prefs"
printf '[General]\nHTTPServerPort=0\n' >"$prefs/com.brimlow.utility.ini"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:exitcode=86}"
log="$root/utility.log"
"$asan_bin/Brimlow Utility" >"$log" 2>&1 &
app_pid=$!
address=""
for _ in $(seq 1 600); do
    address=$(sed -n 's/^Web server: \(http[^ ]*\)$/\1/p' "$log" | head -n 1)
    [ -n "$address" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$address" ]; then
    echo "utility-asan: no web server; log:" >&2
    cat "$log" >&2
    exit 1
fi
cards=""
for _ in $(seq 1 300); do
    cards=$(curl -s --max-time 5 "${address}cards" || true)
    [ "$(printf '%s' "$cards" | grep -o '"serialNumber"' | wc -l)" -ge 2 ] && break
    sleep 0.2
done
echo "GET ${address}cards: $cards"
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
if grep -q "ERROR: AddressSanitizer\|ERROR: LeakSanitizer" "$log"; then
    echo "utility-asan: sanitizer report:" >&2
    grep -A40 "ERROR: \(Address\|Leak\)Sanitizer" "$log" >&2
    exit 1
fi
echo "Brimlow Utility ended with status $status"
[ "$status" = 0 ]
