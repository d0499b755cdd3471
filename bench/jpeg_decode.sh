#!/usr/bin/env bash
# JPEG decoding: a generated 2720 x 6000 picture coded by cjpeg with 2x1 luminance sampling,
# decoded to KVX raw by chromav beside djpeg -nosmooth (SIMD on and off) on the same file.
#   bench/jpeg_decode.sh [HEIGHT]     (default 6000); REPEAT=n for more repetitions
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
height=${1:-6000}
"$GENIMAGE" 2720 "$height" "$WORK/in.ppm"
( cd "$WORK" && cjpeg -sample 2x1,1x1,1x1 -baseline -quality 75 -outfile in.jpg in.ppm )
ls -l "$WORK/in.jpg" | awk '{printf "input: 2720x'"$height"', %d bytes of JPEG\n", $5}'
measure "chromav -r (JPEG to KVX raw)" "'$CHROMAV' -o -r in.jpg out.raw"
measure "djpeg -nosmooth (SIMD)" "djpeg -nosmooth -outfile dj.ppm in.jpg"
measure "djpeg -nosmooth (JSIMD_FORCENONE=1)" "JSIMD_FORCENONE=1 djpeg -nosmooth -outfile dj.ppm in.jpg"
