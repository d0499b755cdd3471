#!/usr/bin/env bash
# KVX raw to KVX raw beside `cat` of the same file, at two heights to show flat memory.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_built
for height in 6000 24000; do
  "$GENIMAGE" 2720 "$height" "$WORK/in$height.raw"
  measure "cat 2720x$height" "cat in$height.raw > cat.raw"
  measure "chromav -r 2720x$height" "'$CHROMAV' -o -r in$height.raw out.raw"
  cmp "$WORK/in$height.raw" "$WORK/out.raw"
  rm -f "$WORK/out.raw" "$WORK/cat.raw" "$WORK/in$height.raw"
done
