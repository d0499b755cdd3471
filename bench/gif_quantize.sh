#!/usr/bin/env bash
# A generated photographic-looking true-colour image to a 256-colour GIF: chromav from KVX raw
# (spool-free two passes: median cut, inverse table, dithering, LZW) beside GraphicsMagick and
# netpbm from the same pixels as PPM, and the same from a run-length TARGA file, at two heights to
# show that our memory stays flat.
#   bench/gif_quantize.sh [HEIGHT...]   (default: 6000 12000)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
heights=("$@")
[ ${#heights[@]} -eq 0 ] && heights=(6000 12000)
for height in "${heights[@]}"; do
  "$GENIMAGE" 2720 "$height" "$WORK/in.raw"
  "$GENIMAGE" 2720 "$height" "$WORK/in.ppm"
  measure "chromav -g 2720x$height" "'$CHROMAV' -o -g in.raw out.gif"
  command -v gm >/dev/null && measure "gm convert -colors 256 2720x$height" "gm convert in.ppm -colors 256 gm.gif"
  command -v pnmquant >/dev/null && measure "pnmquant 256 | ppmtogif 2720x$height" "pnmquant 256 in.ppm 2>/dev/null | ppmtogif > nb.gif 2>/dev/null"
  # The same pixels as a run-length true-colour TARGA file, the headline conversion.
  (cd "$WORK" && "$CHROMAV" -o -a in.raw in.tga >/dev/null 2>&1)
  measure "chromav -g TARGA 2720x$height" "'$CHROMAV' -o -g in.tga out.gif"
  command -v gm >/dev/null && measure "gm convert -colors 256 TARGA 2720x$height" "gm convert in.tga -colors 256 gm.gif"
  command -v tgatoppm >/dev/null && measure "tgatoppm | pnmquant 256 | ppmtogif 2720x$height" \
    "tgatoppm in.tga 2>/dev/null | pnmquant 256 2>/dev/null | ppmtogif > nb.gif 2>/dev/null"
  rm -f "$WORK"/in.raw "$WORK"/in.ppm "$WORK"/in.tga "$WORK"/*.gif
done
