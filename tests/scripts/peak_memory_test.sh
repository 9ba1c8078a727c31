#!/usr/bin/env bash
# peak_memory_test.sh <peak-memory> <allocate_memory> cgroup|no-cgroup
# Two children hold 160 and 240 MiB at once; the reported anonymous peak is their sum within
# 10 %, the report carries the wall time, and the command's exit status passes through.
set -euo pipefail
script="$1"; allocate="$2"; mode="$3"
flags=()
[ "$mode" = no-cgroup ] && flags+=(--no-cgroup)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$script" "${flags[@]}" --interval 0.05 --report "$work/report" -- \
  bash -c "'$allocate' 160 2 & '$allocate' 240 2; wait" 2>"$work/stderr"
cat "$work/stderr"
. "$work/report"
want=$((400 * 1048576))
low=$((want * 9 / 10)); high=$((want * 11 / 10))
if [ "$anon_peak_bytes" -lt "$low" ] || [ "$anon_peak_bytes" -gt "$high" ]; then
  echo "FAIL: anonymous peak $anon_peak_bytes bytes, want 400 MiB within 10 %" >&2
  exit 1
fi
awk -v w="$wall_seconds" 'BEGIN { exit !(w >= 2 && w < 60) }' || { echo "FAIL: wall $wall_seconds s" >&2; exit 1; }

set +e
"$script" "${flags[@]}" -- bash -c 'exit 7' 2>/dev/null
status=$?
set -e
[ "$status" -eq 7 ] || { echo "FAIL: exit status $status, want 7" >&2; exit 1; }
echo PASS
