#!/usr/bin/env bash
# Times two builds of chromav on the standard conversions, run for run in turn (A, B, A, B, ...),
# so that whatever else the machine does weighs on both alike. Prints the median wall time and
# peak memory of each, and B / A.
#
#   bench/ab.sh A B [HEIGHT]      two chromav binaries; the picture is 2720 x HEIGHT (default 6000)
#   REPEAT=n                      runs of each (default 5)
# The outputs of every conversion are compared too: a difference is reported, since a faster
# build that writes other bytes has measured nothing.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ $# -ge 2 ] || { echo "usage: bench/ab.sh A B [HEIGHT]" >&2; exit 2; }
A=$(realpath "$1")
B=$(realpath "$2")
height=${3:-6000}
repeat=${REPEAT:-5}
ensure_built
"$GENIMAGE" 2720 "$height" "$WORK/in.raw"
(cd "$WORK" && "$A" -o -a in.raw in.tga && "$A" -o -g in.raw in.gif && "$A" -o -j75 in.raw in.jpg &&
   "$A" -o -t in.raw in.tif && "$A" -o -i in.raw in.lbm && "$A" -o -p in.raw in.pcx &&
   "$A" -o -m in.raw in.pic && "$A" -o -s in.raw in.ras) >/dev/null 2>&1

conversions=("-r in.raw" "-a in.raw" "-g in.tga" "-g -d in.tga" "-g -u in.tga" "-a in.gif" "-r in.gif"
             "-j75 in.raw" "-j16 in.raw" "-a in.jpg" "-r in.jpg" "-t in.tga" "-a in.tif" "-i in.tga"
             "-a in.lbm" "-p in.tga" "-a in.pcx" "-m in.tga" "-a in.pic" "-s in.tga" "-a in.ras")
ext_of() { case "$1" in -r*) echo raw ;; -a*) echo tga ;; -g*) echo gif ;; -j*) echo jpg ;; -t*) echo tif ;;
  -i*) echo lbm ;; -p*) echo pcx ;; -m*) echo pic ;; -s*) echo ras ;; esac; }

# once BINARY ARGS OUT: one timed run; prints "seconds kib"
once() {
  local bin=$1 args=$2 out=$3 t0 t1
  t0=$(date +%s.%N)
  (cd "$WORK" && /usr/bin/time -f '%M' -o "$WORK/.rss" "$bin" -o $args "$out" >/dev/null 2>&1) || true
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -n 1 "$WORK/.rss")"
}
median() { sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

printf '%-18s %9s %9s %7s %9s %9s\n' "conversion" "A s" "B s" "B/A" "A KiB" "B KiB"
for c in "${conversions[@]}"; do
  ext=$(ext_of "$c")
  : > "$WORK/a.t"; : > "$WORK/b.t"; amem=0; bmem=0
  for _ in $(seq "$repeat"); do
    read -r t m < <(once "$A" "$c" "a.$ext"); echo "$t" >> "$WORK/a.t"; [ "$m" -gt "$amem" ] && amem=$m
    read -r t m < <(once "$B" "$c" "b.$ext"); echo "$t" >> "$WORK/b.t"; [ "$m" -gt "$bmem" ] && bmem=$m
  done
  cmp -s "$WORK/a.$ext" "$WORK/b.$ext" || echo "OUTPUTS DIFFER: $c" >&2
  ta=$(median < "$WORK/a.t"); tb=$(median < "$WORK/b.t")
  printf '%-18s %9s %9s %7.2f %9d %9d\n' "$c" "$ta" "$tb" "$(echo "$tb / $ta" | bc -l)" "$amem" "$bmem"
done
