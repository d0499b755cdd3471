#!/usr/bin/env bash
# JPEG decoding beside djpeg -nosmooth (SIMD on and off), all in the same run, on two files of a
# generated 2720-wide picture: our own -j75 file decoded to TARGA (djpeg -targa), and a file
# cjpeg codes with 2x1 luminance sampling decoded to KVX raw and PPM (the codec alone, with the
# least work in the writers).
#   bench/jpeg_decode.sh [HEIGHT]     (default 6000)
#   REPEAT=n                          repetitions of each command (default 3)
#   REFERENCE=/path/to/chromav        also checks that our outputs are byte-identical to that build's
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
height=${1:-6000}
"$GENIMAGE" 2720 "$height" "$WORK/in.raw"
"$GENIMAGE" 2720 "$height" "$WORK/in.ppm"
( cd "$WORK" && "$CHROMAV" -o -j75 in.raw ours.jpg >/dev/null 2>&1 )
( cd "$WORK" && cjpeg -sample 2x1,1x1,1x1 -baseline -quality 75 -outfile cj.jpg in.ppm )
rm -f "$WORK/in.raw" "$WORK/in.ppm"
for f in ours cj; do
  ls -l "$WORK/$f.jpg" | awk '{printf "input '"$f"'.jpg: 2720x'"$height"', %d bytes of JPEG\n", $5}'
done
measure "chromav -a (our JPEG to TARGA)" "'$CHROMAV' -o -a ours.jpg out.tga"
measure "djpeg -nosmooth -targa (SIMD)" "djpeg -nosmooth -targa -outfile dj.tga ours.jpg"
measure "djpeg -nosmooth -targa (JSIMD_FORCENONE=1)" "JSIMD_FORCENONE=1 djpeg -nosmooth -targa -outfile dj.tga ours.jpg"
measure "chromav -r (cjpeg's JPEG to KVX raw)" "'$CHROMAV' -o -r cj.jpg out.raw"
measure "djpeg -nosmooth (SIMD)" "djpeg -nosmooth -outfile dj.ppm cj.jpg"
measure "djpeg -nosmooth (JSIMD_FORCENONE=1)" "JSIMD_FORCENONE=1 djpeg -nosmooth -outfile dj.ppm cj.jpg"
if [ -n "${REFERENCE:-}" ]; then
  status=0
  for job in "-a ours.jpg out.tga" "-r cj.jpg out.raw"; do
    read -r option in out <<< "$job"
    ( cd "$WORK" && "$REFERENCE" -o "$option" "$in" "ref.${out##*.}" >/dev/null 2>&1 )
    if cmp -s "$WORK/$out" "$WORK/ref.${out##*.}"; then
      echo "$option $in: output identical to the reference build's"
    else
      echo "OUTPUT DIFFERS from the reference build: $option $in" >&2
      status=1
    fi
  done
  exit $status
fi
