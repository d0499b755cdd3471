#!/usr/bin/env bash
# KVX raw to JPEG at factor 75 beside cjpeg on the same pixels (as PPM) with the same sampling
# (2x1), once with its SIMD code and once scalar (JSIMD_FORCENONE=1), all in the same run.
#   bench/jpeg_write.sh [HEIGHT]     height of the generated 2720-wide image (default 6000)
#   REPEAT=n                         repetitions of each command (default 3)
#   REFERENCE=/path/to/chromav       also checks that our file is byte-identical to that build's
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
height=${1:-6000}
"$GENIMAGE" 2720 "$height" "$WORK/in.raw"
"$GENIMAGE" 2720 "$height" "$WORK/in.ppm"
measure "chromav -j75 2720x$height" "'$CHROMAV' -o -j75 in.raw out.jpg"
if command -v cjpeg >/dev/null 2>&1; then
  measure "cjpeg -sample 2x1 -quality 75 (SIMD)" "cjpeg -sample 2x1 -quality 75 in.ppm > cj.jpg"
  measure "cjpeg -sample 2x1 -quality 75 (scalar)" "JSIMD_FORCENONE=1 cjpeg -sample 2x1 -quality 75 in.ppm > cj.jpg"
else
  echo "cjpeg not installed: no comparison" >&2
fi
ls -l "$WORK/out.jpg" | awk '{print "chromav output: " $5 " bytes"}'
if [ -n "${REFERENCE:-}" ]; then
  ( cd "$WORK" && "$REFERENCE" -o -j75 in.raw ref.jpg >/dev/null 2>&1 )
  if cmp -s "$WORK/out.jpg" "$WORK/ref.jpg"; then
    echo "output identical to the reference build's"
  else
    echo "OUTPUT DIFFERS from the reference build: -j75" >&2
    exit 1
  fi
fi
