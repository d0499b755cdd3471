#!/usr/bin/env bash
# A generated photographic-looking true-colour image to a 256-colour GIF: chromav from KVX raw
# (spool-free two passes: median cut, inverse table, dithering, LZW) and from a run-length TARGA
# file beside GraphicsMagick, ImageMagick and netpbm on the same pixels, then that GIF back to
# TARGA beside netpbm and GraphicsMagick, at two heights to show that our memory stays flat.
#   bench/gif_quantize.sh [HEIGHT...]     (default: 6000 12000); REPEAT=n for more repetitions
#   REFERENCE=/path/to/chromav bench/gif_quantize.sh
#       also checks that this build's outputs (-g, -g -d, -u, GIF to raw, raw to raw) are
#       byte-identical to those of another build on the same inputs
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
heights=("$@")
[ ${#heights[@]} -eq 0 ] && heights=(6000 12000)
have() { command -v "$1" >/dev/null 2>&1; }
differences=0

# same_as_reference OUTFILE ARGS...: runs both builds with ARGS and OUTFILE, compares the files.
same_as_reference() {
  [ -n "${REFERENCE:-}" ] || return 0
  local out=$1; shift
  ( cd "$WORK" && "$CHROMAV" -o "$@" "ours.$out" >/dev/null 2>&1 && "$REFERENCE" -o "$@" "ref.$out" >/dev/null 2>&1 ) || {
    echo "reference check: a run failed: $*" >&2; differences=$((differences + 1)); return 0; }
  if cmp -s "$WORK/ours.$out" "$WORK/ref.$out"; then
    echo "same as the reference build: chromav $*"
  else
    echo "OUTPUT DIFFERS from the reference build: chromav $*" >&2
    differences=$((differences + 1))
  fi
  rm -f "$WORK/ours.$out" "$WORK/ref.$out"
}

for height in "${heights[@]}"; do
  tag="2720x$height"
  "$GENIMAGE" 2720 "$height" "$WORK/in.raw"
  "$GENIMAGE" 2720 "$height" "$WORK/in.ppm"
  measure "chromav -g raw $tag" "'$CHROMAV' -o -g in.raw out.gif"
  have gm && measure "gm convert -colors 256 PPM $tag" "gm convert in.ppm -colors 256 gm.gif"
  have pnmquant && measure "pnmquant -fs 256 | ppmtogif $tag" "pnmquant -fs 256 in.ppm 2>/dev/null | ppmtogif > nb.gif 2>/dev/null"
  # The same pixels as a run-length true-colour TARGA file, the headline conversion.
  (cd "$WORK" && "$CHROMAV" -o -a in.raw in.tga >/dev/null 2>&1)
  measure "chromav -g TARGA $tag" "'$CHROMAV' -o -g in.tga out.gif"
  have gm && measure "gm convert -colors 256 TARGA $tag" "gm convert in.tga -colors 256 gm.gif"
  have convert-im6.q16 && measure "convert-im6.q16 -dither FloydSteinberg TARGA $tag" \
    "convert-im6.q16 in.tga -dither FloydSteinberg -colors 256 im.gif"
  have tgatoppm && measure "tgatoppm | pnmquant -fs 256 | ppmtogif $tag" \
    "tgatoppm in.tga 2>/dev/null | pnmquant -fs 256 2>/dev/null | ppmtogif > nb.gif 2>/dev/null"
  # Back: the 256-colour GIF to a colour-mapped TARGA file.
  (cd "$WORK" && "$CHROMAV" -o -g in.tga in.gif >/dev/null 2>&1)
  measure "chromav GIF to TARGA $tag" "'$CHROMAV' -o -a in.gif out.tga"
  have giftopnm && measure "giftopnm | ppmtotga $tag" "giftopnm in.gif 2>/dev/null | ppmtotga > nb.tga 2>/dev/null"
  have gm && measure "gm convert GIF to TARGA $tag" "gm convert in.gif gm.tga"

  same_as_reference gif -g in.tga
  same_as_reference gif -g -d in.tga
  same_as_reference gif -g -c 16 in.tga
  same_as_reference gif -g -c 2 -d in.raw
  same_as_reference gif -g -u in.raw
  same_as_reference gif -g -d -u in.raw
  same_as_reference raw -r in.gif
  same_as_reference raw -r in.raw
  same_as_reference tga -a in.gif
  rm -f "$WORK"/in.raw "$WORK"/in.ppm "$WORK"/in.tga "$WORK"/*.gif "$WORK"/*.tga
done
if [ -n "${REFERENCE:-}" ] && [ "$differences" -ne 0 ]; then
  echo "$differences output(s) differ from the reference build" >&2
  exit 1
fi
