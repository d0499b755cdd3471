#!/usr/bin/env bash
# The TARGA, TIFF, ILBM, PCX, PICT and Sun raster conversions beside the peers, in one run:
# median wall time and peak memory per command, and the ratio of ours to the fastest peer.
#
#   bench/formats.sh [HEIGHT...]          heights of the generated images (default: 6000)
#   REPEAT=5 bench/formats.sh             more repetitions (default 3)
#   ONLY="tiff ilbm" bench/formats.sh     a subset of: targa tiff ilbm pcx pict sun
#   REFERENCE=/path/to/chromav bench/formats.sh
#                                         also checks that every output of ours equals the
#                                         reference build's, byte for byte
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
heights=("$@")
[ ${#heights[@]} -eq 0 ] && heights=(6000)
WIDTH=${WIDTH:-2720}
ONLY=${ONLY:-"targa tiff ilbm pcx pict sun"}
have() { command -v "$1" >/dev/null 2>&1; }
wanted() { [[ " $ONLY " == *" $1 "* ]]; }

results="$WORK/results"
: > "$results"
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$results"; }

# timed WORKLOAD LABEL COMMAND: median seconds and peak KiB of COMMAND run in $WORK. Ours and the
# peers take turns within each repetition's round only in the sense that they run back to back.
timed() {
  local workload=$1 label=$2; shift 2
  local repeat=${REPEAT:-3} times=() peak=0
  for _ in $(seq "$repeat"); do
    local t0 t1 rss
    t0=$(date +%s.%N)
    if ! ( cd "$WORK" && /usr/bin/time -f '%M' -o "$WORK/.rss" bash -c "$*" ) >/dev/null 2>"$WORK/.err"; then
      echo "$workload / $label failed: $*" >&2; sed -n 1,5p "$WORK/.err" >&2; row "$workload" "$label" NA NA; return 0
    fi
    t1=$(date +%s.%N)
    rss=$(tail -n 1 "$WORK/.rss")
    times+=("$(echo "$t1 - $t0" | bc -l)")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  row "$workload" "$label" "$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}')" "$peak"
}

# same OPTION INPUT OUTPUT: runs the reference build on the same input and compares the outputs.
same() {
  [ -n "${REFERENCE:-}" ] || return 0
  ( cd "$WORK" && "$REFERENCE" -o "$1" "$2" ref.out >/dev/null 2>&1 ) || {
    echo "REFERENCE FAILED: $1 $2" >&2; return 0; }
  if cmp -s "$WORK/$3" "$WORK/ref.out"; then echo "same as the reference: $1 $2" >&2
  else echo "OUTPUT DIFFERS from the reference build: $1 $2" >&2; fi
}

for h in "${heights[@]}"; do
  tag="${WIDTH}x$h"
  "$GENIMAGE" "$WIDTH" "$h" "$WORK/in.raw"
  "$GENIMAGE" "$WIDTH" "$h" "$WORK/in.ppm"
  ( cd "$WORK" && "$CHROMAV" -o -a in.raw in.tga >/dev/null 2>&1 )

  if wanted targa; then
    w="raw (PPM for peers) to TARGA $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -a in.raw out.tga"
    same -a in.raw out.tga
    have ppmtotga && timed "$w" "netpbm ppmtotga" "ppmtotga -rgb in.ppm > nb.tga"
    have gm && timed "$w" "gm convert" "gm convert in.ppm gm.tga"
    w="TARGA to raw (PPM for peers) $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -r in.tga out.raw"
    same -r in.tga out.raw
    have tgatoppm && timed "$w" "netpbm tgatoppm" "tgatoppm in.tga > nb.ppm"
    have gm && timed "$w" "gm convert" "gm convert in.tga gm.ppm"
  fi
  if wanted tiff; then
    w="TARGA to TIFF LZW $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -t in.tga out.tif"
    same -t in.tga out.tif
    have gm && timed "$w" "gm convert -compress LZW" "gm convert in.tga -compress LZW gm.tif"
    ( cd "$WORK" && "$CHROMAV" -o -t0 in.tga plain.tif >/dev/null 2>&1 )
    have tiffcp && timed "$w" "tiffcp -c lzw (uncompressed TIFF in)" "tiffcp -c lzw plain.tif tc.tif"
    w="TIFF LZW to TARGA $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -a out.tif back.tga"
    same -a out.tif back.tga
    have gm && timed "$w" "gm convert" "gm convert out.tif gm.tga"
    have tiffcp && timed "$w" "tiffcp -c none (to uncompressed TIFF)" "tiffcp -c none out.tif tc.tif"
    # Separate planes, LZW, each plane one strip of the whole height: every plane's decoder must
    # go on from band to band, or the time grows with the square of the height.
    if have tiffcp; then
      ( cd "$WORK" && tiffcp -p separate -c lzw -r "$h" plain.tif planar.tif )
      w="TIFF planar LZW (one strip a plane) to raw $tag"
      timed "$w" "chromav" "'$CHROMAV' -o -r planar.tif out.raw"
      same -r planar.tif out.raw
      have gm && timed "$w" "gm convert (to PPM)" "gm convert planar.tif gm.ppm"
      timed "$w" "tiffcp -c none" "tiffcp -c none planar.tif tc.tif"
    fi
  fi
  for fmt in ilbm pcx pict sun; do
    wanted "$fmt" || continue
    case $fmt in
      ilbm) o=i name=ILBM ext=lbm to="ppmtoilbm" from="ilbmtoppm" gmfmt="" ;;
      pcx) o=p name=PCX ext=pcx to="pnmquant 256 | ppmtopcx" from="pcxtoppm" gmfmt=pcx ;;
      pict) o=m name=PICT ext=pic to="pnmquant 256 | ppmtopict" from="picttoppm" gmfmt=pict ;;
      sun) o=s name="Sun raster" ext=ras to="pnmtorast" from="rasttopnm" gmfmt=sun ;;
    esac
    w="TARGA to $name $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -$o in.tga out.$ext"
    same "-$o" in.tga "out.$ext"
    timed "$w" "netpbm tgatoppm|$to" "tgatoppm in.tga | $to > nb.$ext"
    [ -n "$gmfmt" ] && have gm && timed "$w" "gm convert" "gm convert in.tga $gmfmt:gm.$ext"
    w="$name to TARGA $tag"
    timed "$w" "chromav" "'$CHROMAV' -o -a out.$ext back.tga"
    same -a "out.$ext" back.tga
    have "$from" && timed "$w" "netpbm $from|ppmtotga" "$from out.$ext | ppmtotga > nb.tga"
    [ -n "$gmfmt" ] && have gm && timed "$w" "gm convert" "gm convert $gmfmt:out.$ext gm.tga"
  done
  rm -f "$WORK"/*.tga "$WORK"/*.tif "$WORK"/*.lbm "$WORK"/*.pcx "$WORK"/*.pic "$WORK"/*.ras \
        "$WORK"/*.raw "$WORK"/*.ppm "$WORK"/ref.out
done

awk -F'\t' '
  { w[NR]=$1; l[NR]=$2; t[NR]=$3; m[NR]=$4; if (!($1 in first)) { first[$1]=NR; order[++n]=$1 } }
  $2 ~ /^chromav/ && $3 != "NA" { ours[$1]=$3 }
  $2 !~ /^chromav/ && $3 != "NA" { if (!($1 in best) || $3 < best[$1]) best[$1]=$3 }
  END {
    printf "%-40s %-40s %9s %8s %10s\n", "workload", "command", "seconds", "ratio", "peak KiB"
    for (k = 1; k <= n; k++) {
      wk = order[k]
      for (i = 1; i <= NR; i++) if (w[i] == wk) {
        ratio = "";
        if (l[i] ~ /^chromav/ && (wk in best) && t[i] != "NA" && best[wk] > 0) ratio = sprintf("%.2f", t[i] / best[wk]);
        if (l[i] !~ /^chromav/ && (wk in ours) && t[i] != "NA" && t[i] > 0) ratio = sprintf("%.2f", ours[wk] / t[i]);
        printf "%-40s %-40s %9s %8s %10s\n", (i == first[wk] ? wk : ""), l[i], t[i], ratio, m[i]
      }
    }
    print "ratio: ours / that command (on our row: ours / the fastest peer)"
  }' "$results"
