// A run of one byte value that a run-length decoder could not store whole because the row (or
// plane row) ended first: the rest is stored at the start of the next one. The PCX and Sun
// raster readers carry their runs across rows this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct PendingRun {
  size_t count = 0;
  uint8_t value = 0;

  // Stores as much of the pending run as fits into row[filled, size); returns the new fill.
  size_t drainInto(uint8_t* row, size_t filled, size_t size) {
    const size_t n = std::min(count, size - filled);
    std::memset(row + filled, value, n);
    count -= n;
    return filled + n;
  }

  // Stores `length` copies of `v` into row[filled, size) and keeps what does not fit pending;
  // returns the new fill.
  size_t store(uint8_t* row, size_t filled, size_t size, size_t length, uint8_t v) {
    const size_t n = std::min(length, size - filled);
    std::memset(row + filled, v, n);
    if (n < length) {
      count = length - n;
      value = v;
    }
    return filled + n;
  }
};
