# Shared by the benchmark scripts: build paths, a timer that reports wall time and peak memory.
# Source it; it sets TOP, BUILD, CHROMAV, GENIMAGE and WORK (a scratch folder removed on exit).
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="${CHROMAV_BUILD_DIR:-$TOP/build}"
CHROMAV="$BUILD/chromav"
GENIMAGE="$BUILD/chromav-genimage"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/chromav-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

ensure_built() {
  if [ ! -x "$CHROMAV" ] || [ ! -x "$GENIMAGE" ]; then
    cmake -S "$TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" --target chromav chromav-genimage >/dev/null
}

# measure LABEL COMMAND...: runs the command (in $WORK) REPEAT times (default 3) and prints the
# median wall time in seconds and the largest maximum resident set size in KiB.
measure() {
  local label=$1; shift
  local repeat=${REPEAT:-3} times=() peak=0
  for _ in $(seq "$repeat"); do
    local t0 t1 rss
    t0=$(date +%s.%N)
    ( cd "$WORK" && /usr/bin/time -f '%M' -o "$WORK/.rss" bash -c "$*" ) >/dev/null 2>&1 || {
      echo "$label: command failed: $*" >&2; return 1; }
    t1=$(date +%s.%N)
    rss=$(tail -n 1 "$WORK/.rss")
    times+=("$(echo "$t1 - $t0" | bc -l)")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-44s %8.3f s %9d KiB\n' "$label" "$median" "$peak"
}
