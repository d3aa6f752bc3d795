#!/usr/bin/env bash
# The unit from outside against the raw channel, in one run: fio against dev/qtxsd0 of a running
# hostsim (a fresh model board brought up with --provision), beside the channel benchmark's raw
# appends and reads of the same run, so that what the store, the SCSI path and the FUSE file
# cost is seen as the ratio of the two rates.
#
#   fio job (depth)                channel benchmark row it is set beside
#   4 KiB random writes (1)        append/4096/1:  4 KiB requests, 1 in flight
#   4 KiB random writes (32)       append/4096/8:  4 KiB requests, 8 in flight (its deepest)
#   128 KiB sequential reads of    read/4096/8:    after the random writes every 4 KiB block of
#     scattered blocks (8)                         the span lies on a page of its own, so each
#                                                  128 KiB is 32 reads of 4 KiB from 32 pages
#   128 KiB sequential writes (8)  append/65536/8: 64 KiB requests, 8 in flight (its largest);
#                                                  it lays the span out in order again
#   4 KiB random reads (1)         read/4096/1
#   4 KiB random reads (32)        read/4096/8
#   128 KiB sequential reads (8)   read/65536/8:   of the span as the sequential writes laid it
#
# The fio jobs run in that order (writes before the reads that need them) over the first FIO_SPAN
# of the unit (default 64m), FIO_RUNTIME seconds each (default 10), with libaio and O_DIRECT.
# Both sides use a model board of two banks of seven data pads and a parity pad; the channel
# benchmark runs its channel in its own process, with no store, SCSI path or file between. Rates
# are MB/s (10^6 bytes). Built and run by hand, never by the tests:
#
#   bench/unit_fio.sh [preset]        (preset: release by default; any of CMakePresets.json)
#
# Needs fio (scripts/install-deps installs it). The root lives in a temporary directory and goes
# at the end, hostsim stopped with SIGTERM and any mount it left unmounted.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
span=${FIO_SPAN:-64m}
runtime=${FIO_RUNTIME:-10}
build=build/$preset

command -v fio >/dev/null || { echo "unit_fio: fio is missing (scripts/install-deps)" >&2; exit 1; }
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${JOBS:-4}" --target hostsim channel_bench >/dev/null

root=$(mktemp -d "${TMPDIR:-/tmp}/qtx-fio-XXXXXX")
log=$root/var/log/vmkernel.log
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  for top in dev proc sys; do
    if mountpoint -q "$root/$top" 2>/dev/null; then fusermount3 -u -z -q "$root/$top" || true; fi
  done
  rm -rf "$root"
}
trap cleanup EXIT

# ---- the channel benchmark: its MB/s by row name ----
echo "== channel benchmark (in-process channel on a model board)"
"$build/bench/channel_bench" --benchmark_filter='BM_Channel/(append|read)/(4096/1|4096/8|65536/8)/' \
  --benchmark_format=csv >"$root/channel.csv" 2>"$root/channel.err" || {
  cat "$root/channel.err" >&2
  exit 1
}
# The row's MB/s counter, found by its column's name.
channel_mbs() {
  awk -F, -v row="$1" '
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); if (h == "MB/s") col = i } next }
    { n = $1; gsub(/"/, "", n); if (index(n, row) == 1 && col) { printf "%.1f", $col; found = 1; exit } }
    END { if (!found) printf "0" }' "$root/channel.csv"
}

# ---- hostsim with its unit ----
echo "== hostsim with a provisioned model board"
"$build/sim/host/hostsim" --root "$root" --state "$root/state" --board gen3 --provision >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 9000); do
  if grep -q "^hostsim: started" "$log" 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "hostsim stopped during the load:" >&2
    [ -f "$log" ] && cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
unit=$root/dev/qtxsd0
[ -e "$unit" ] || { echo "no unit $unit after the load:" >&2; cat "$log" >&2; exit 1; }

# One fio job: its MB/s and IOPS (of the direction it moves), from fio's terse line.
fio_job() {
  local name=$1 rw=$2 bs=$3 depth=$4 line
  line=$(fio --name="$name" --filename="$unit" --rw="$rw" --bs="$bs" --iodepth="$depth" --ioengine=libaio \
    --direct=1 --size="$span" --runtime="$runtime" --time_based --fallocate=none --randrepeat=0 \
    --output-format=terse --terse-version=3 2>"$root/fio.err") || {
    cat "$root/fio.err" >&2
    return 1
  }
  # Terse version 3: field 5 is the job's error, read KiB/s and IOPS are fields 7 and 8, write
  # KiB/s and IOPS 48 and 49.
  if [ "$(echo "$line" | awk -F';' '{ print $5 }')" != 0 ]; then
    echo "unit_fio: fio job $name failed: $line" >&2
    return 1
  fi
  case $rw in
    *write) echo "$line" | awk -F';' '{ printf "%.1f %.0f", $48 * 1024 / 1e6, $49 }' ;;
    *) echo "$line" | awk -F';' '{ printf "%.1f %.0f", $7 * 1024 / 1e6, $8 }' ;;
  esac
}

echo "== fio against $unit ($span, ${runtime}s a job, libaio with O_DIRECT)"
rows=(
  "4 KiB random writes, 1|randwrite|4k|1|BM_Channel/append/4096/1/"
  "4 KiB random writes, 32|randwrite|4k|32|BM_Channel/append/4096/8/"
  "128 KiB reads, scattered, 8|read|128k|8|BM_Channel/read/4096/8/"
  "128 KiB sequential writes, 8|write|128k|8|BM_Channel/append/65536/8/"
  "4 KiB random reads, 1|randread|4k|1|BM_Channel/read/4096/1/"
  "4 KiB random reads, 32|randread|4k|32|BM_Channel/read/4096/8/"
  "128 KiB sequential reads, 8|read|128k|8|BM_Channel/read/65536/8/"
)
printf '%-31s %10s %9s   %-26s %12s %7s\n' "fio job, depth" "unit MB/s" "IOPS" "channel row" "channel MB/s" "ratio"
for r in "${rows[@]}"; do
  IFS='|' read -r label rw bs depth row <<<"$r"
  out=$(fio_job "$rw-$bs-$depth" "$rw" "$bs" "$depth")
  read -r mbs iops <<<"$out"
  ch=$(channel_mbs "$row")
  shown=${row#BM_Channel/}
  shown=${shown%/}
  ratio=$(awk -v a="$mbs" -v b="$ch" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }')
  printf '%-31s %10s %9s   %-26s %12s %7s\n' "$label" "$mbs" "$iops" "$shown" "$ch" "$ratio"
done
