#!/usr/bin/env bash
# Cross-checks two builds of chromav over many conversions: every output file, the standard error
# text (temporary names aside) and the exit status must be the same.
#
#   bench/crosscheck.sh REFERENCE [CANDIDATE]    CANDIDATE defaults to build/chromav
#   JOBS=n        conversions at once (default: the number of cores)
#   KEEP=dir      keep the inputs and both result lists in dir
#
# The inputs are generated pictures of several sizes (true colour, and palettes of 2, 16 and 256
# colours) written by the REFERENCE build in every format, plus every fixture of the repository
# and of ../shared/corpus when it is there. Each input goes through every output option and the
# usual modifiers (-d, -u, -c, -8, -24, JPEG qualities, TIFF compressions), -x, and showing with
# the PNG capture on a few emulated adapters. Prints the number of conversions and every one
# whose result differs; exits 1 when any does.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: bench/crosscheck.sh REFERENCE [CANDIDATE]" >&2; exit 2; }
REF=$(realpath "$1")
NEW=$(realpath "${2:-$TOP/build/chromav}")
GEN="${GENIMAGE:-$TOP/build/chromav-genimage}"
JOBS=${JOBS:-$(nproc)}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/chromav-crosscheck.XXXXXX")
if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; WORK=$(realpath "$KEEP"); else trap 'rm -rf "$WORK"' EXIT; fi
IN="$WORK/in"
mkdir -p "$IN"

# Generated pictures, and each of them in every format the reference writes.
ref() { (cd "$IN" && "$REF" -o "$@" >/dev/null 2>&1) || true; }
for size in "1 1" "2 3" "17 9" "97 61" "320 203" "641 37" "2720 19"; do
  set -- $size
  base="gen_${1}x$2"
  "$GEN" "$1" "$2" "$IN/$base.raw" "$(( $1 + $2 ))"
  for opt in a:tga g:gif i:lbm j75:jpg j:q32.jpg m:pic p:pcx s:ras t:tif t0:t0.tif; do
    ref "-${opt%%:*}" "$base.raw" "$base.${opt#*:}"
  done
  for colours in 2 16 256; do
    ref -g -d "-c$colours" "$base.raw" "${base}_c$colours.gif"
    for opt in a:tga i:lbm m:pic p:pcx s:ras t:tif j:jpg; do
      ref "-${opt%%:*}" "${base}_c$colours.gif" "${base}_c$colours.${opt#*:}"
    done
  done
done
# Fixtures of the repository and the shared corpus (pictures only, not their notices).
n=0
while IFS= read -r -d '' f; do
  case "$f" in *.md|*.txt|*.png|*/README*|*LICENSE*) continue ;; esac
  n=$((n + 1))
  cp "$f" "$IN/fx$(printf %03d $n)_$(basename "$f" | tr -c 'A-Za-z0-9._\n-' _)"
done < <(find "$TOP/tests/data" "$TOP"/formats/*/testdata "$TOP/fuzz/corpus" \
           "$TOP/../shared/corpus" -type f -size -3M -print0 2>/dev/null | sort -z)

# The conversions: one line each, "input<TAB>options<TAB>output extension".
list="$WORK/conversions"
: > "$list"
options=("-a:tga" "-g:gif" "-i:lbm" "-j:jpg" "-j75:jpg" "-j16:jpg" "-j99:jpg" "-m:pic" "-p:pcx"
         "-r:raw" "-s:ras" "-t:tif" "-t0:tif" "-g -d:gif" "-g -u:gif" "-g -c7:gif" "-g -c2 -d:gif"
         "-a -8:tga" "-a -24:tga" "-a -c16:tga" "-p -d:pcx" "-m -8 -c5:pic" "-s -u:ras"
         "-i -8 -d:lbm" "-t -24:tif" "-j -8:jpg" "-x:")
for f in "$IN"/*; do
  name=$(basename "$f")
  for o in "${options[@]}"; do printf '%s\t%s\t%s\n' "$name" "${o%:*}" "${o##*:}" >> "$list"; done
  case "$name" in
    gen_97x61.*|gen_641x37.*|*_c16.gif|*_c256.tga|fx*.pic|fx*.PCT|fx*.pict)
      for adapter in et4000 paradise trident; do
        printf '%s\tADAPTER=%s -v\tpng\n' "$name" "$adapter" >> "$list"
      done
      printf '%s\tD8514=1280 -v1024\tpng\n' "$name" >> "$list"
      printf '%s\tD8514=640 -v\tpng\n' "$name" >> "$list" ;;
  esac
done

# convert BINARY LINE: runs one conversion in a fresh folder and prints its result line.
convert_one() {
  local bin=$1 line=$2 name opts ext dir status env=()
  IFS=$'\t' read -r name opts ext <<< "$line"
  dir=$(mktemp -d "$WORK/run.XXXXXX")
  ln -s "$IN/$name" "$dir/$name"
  read -r -a args <<< "$opts"
  local rest=()
  for a in "${args[@]}"; do
    case "$a" in
      ADAPTER=*) env+=("CHROMAV_ADAPTER=${a#ADAPTER=}") ;;
      D8514=*) env+=("CHROMAV_8514=${a#D8514=}") ;;
      *) rest+=("$a") ;;
    esac
  done
  local outargs=()
  if [ "$ext" = png ]; then
    env+=("CHROMAV_CAPTURE=$dir/out.png" "CHROMAV_SCREEN=$dir/screen" "CHROMAV_MONITOR=none")
  elif [ -n "$ext" ]; then
    outargs=("out.$ext")
  fi
  status=0
  (cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY TMP="$dir" "${env[@]}" \
     timeout 120 "$bin" "${rest[@]}" "$name" "${outargs[@]}" </dev/null >"$dir/stdout" 2>"$dir/stderr") || status=$?
  local outsum=none
  [ -f "$dir/out.$ext" ] && outsum=$(sha1sum < "$dir/out.$ext" | cut -c1-16)
  local errsum
  errsum=$(sed -E -e "s|$dir|DIR|g" -e 's/tmp[0-9]{4}[0-9A-Za-z]*/tmpNAME/g' "$dir/stderr" "$dir/stdout" |
           sha1sum | cut -c1-16)
  printf '%s\t%s\tstatus %s\tout %s\ttext %s\n' "$name" "$opts" "$status" "$outsum" "$errsum"
  rm -rf "$dir"
}
export -f convert_one
export WORK IN

run_all() {  # run_all BINARY RESULTS
  tr '\n' '\0' < "$list" | xargs -0 -P "$JOBS" -I{} bash -c 'convert_one "$0" "$1"' "$1" {} | sort > "$2"
}
run_all "$REF" "$WORK/reference.txt"
run_all "$NEW" "$WORK/candidate.txt"

total=$(wc -l < "$list")
if diff "$WORK/reference.txt" "$WORK/candidate.txt" > "$WORK/differences.txt"; then
  echo "crosscheck: $total conversions, all identical ($(wc -l < <(ls "$IN")) inputs)"
  exit 0
fi
echo "crosscheck: $total conversions; these differ (< reference, > candidate):"
cat "$WORK/differences.txt"
exit 1
