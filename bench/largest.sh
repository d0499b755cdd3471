#!/usr/bin/env bash
# The largest legal image (2720 x 65535) from KVX raw to GIF and to JPEG, beside the same width at
# 6000 rows: peak memory must not depend on the height.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
for height in 6000 65535; do
  "$GENIMAGE" 2720 "$height" "$WORK/in.raw"
  REPEAT=1 measure "chromav -g 2720x$height" "'$CHROMAV' -o -g in.raw out.gif"
  REPEAT=1 measure "chromav -j 2720x$height" "'$CHROMAV' -o -j in.raw out.jpg"
  rm -f "$WORK/in.raw" "$WORK/out.gif" "$WORK/out.jpg"
done
