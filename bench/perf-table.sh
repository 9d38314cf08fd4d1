#!/usr/bin/env bash
# Takes docs/PERFORMANCE.md's table again: runs every benchmark program
# under <build>/bench (default build/default), each preceded by the machine's
# load average, and prints the message path's ratios (each figure over its
# reference from the same run, compared by name).
#
#   bench/perf-table.sh [build-dir]          everything (bench_e2e and
#                                            bench_service need root)
#   bench/perf-table.sh build/default xpc    only the message path
#
# Build the programs first: scripts/build default (or the bench_* targets).
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
only="${2:-}"
b="$build/bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

load() { echo "load average: $(uptime | sed 's/.*load average: //')"; }

section() {
  echo
  echo "== $1"
  load
}

# Median of each benchmark in a Google Benchmark JSON file (over its
# repetitions: the median of their per-call medians), and the ratios of the
# message path's rows.
ratios() {
  python3 - "$1" <<'EOF'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def key(name):
    return "/".join(p for p in name.split("/") if p != "real_time" and not p.startswith("iterations:"))
reps = {}
for r in runs:
    if r.get("run_type", "iteration") == "iteration" and "median_us" in r:
        reps.setdefault(key(r["run_name"] if "run_name" in r else r["name"]), []).append(r["median_us"])
med = {name: statistics.median(v) for name, v in reps.items()}
def row(what, num, den):
    if med.get(num) and med.get(den):
        print(f"{what:<44} {med[num]:>12.1f} us / {med[den]:>12.1f} us = {med[num] / med[den]:.2f}")
    else:
        print(f"{what:<44} not measured")
print("ratio of medians (figure / reference):")
row("RUM round trip / socketpair ack, 1 KiB", "BM_RumCommandRoundTrip/1024", "BM_SocketpairRequestAck/1024")
for n, label in ((1024, "1 KiB"), (131072, "128 KiB"), (16777216, "16 MiB")):
    row(f"RUM round trip / libplist floor, {label}", f"BM_RumCommandRoundTrip/{n}", f"BM_LibplistFloor/{n}")
EOF
}

if [[ -z "$only" || "$only" == xpc ]]; then
  # Per payload size, a process of its own (a 16 MiB message leaves the
  # allocator and the read loop's threads in another state than a fresh
  # process has) running the figure and its references five times each, in
  # a random order: a spell of noise on the machine then weighs on both
  # alike rather than on one of them.
  section "message path: RUM command round trip, libplist floor, socketpair"
  for size in 1024 131072 16777216; do
    "$b/xpc/bench_xpc" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
      --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
      --benchmark_out="$out/xpc-$size.json" --benchmark_out_format=json \
      --benchmark_filter="(Rum|Floor|RequestAck).*/$size/"
  done
  python3 - "$out" <<'EOF2'
import glob, json, sys
merged = {"benchmarks": []}
for f in sorted(glob.glob(sys.argv[1] + "/xpc-*.json")):
    merged["benchmarks"] += json.load(open(f))["benchmarks"]
json.dump(merged, open(sys.argv[1] + "/xpc.json", "w"))
EOF2
  ratios "$out/xpc.json"
  load
fi
[[ "$only" == xpc ]] && exit 0

section "log records"
"$b/logging/bench_logging"
section "validation and rewrite of an upload; frames through pipes"
"$b/relay/bench_relay"
section "signature verification"
"$b/identity/bench_identity"
section "log maintenance"
"$b/logmaint/logmaint_bench"
section "host and service end to end (upload, start-up, memory)"
if [[ $EUID -eq 0 && -x "$b/e2e/bench_e2e" ]]; then
  # Memory first, in a process of its own: its service has served nothing
  # before, so the service's figures are those of one 16 MiB request.
  "$b/e2e/bench_e2e" --benchmark_filter=Memory
  load
  "$b/e2e/bench_e2e" --benchmark_filter=-Memory
else
  echo "skipped: needs root and the tests' build (bench_e2e)"
fi
section "the service at scale: 2,000 host connections of 64 users, quiet and under a slow reader"
if [[ $EUID -eq 0 && -x "$b/service/bench_service" ]]; then
  "$b/service/bench_service"
else
  echo "skipped: needs root and the tests' build (bench_service)"
fi
load
