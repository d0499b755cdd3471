// PackBits run-length encoding of one row of bytes (the Apple scheme: headers 0..127 introduce
// 1..128 literal bytes, 0x81..0xFF introduce 128..2 copies of one byte; 0x80 is never written).
#pragma once

#include <cstdint>

// Encodes the n >= 1 bytes of `source` into `destination`, which must have room for
// n + ceil(n / 128) bytes, and returns the number of bytes written.
uint16_t packBitsRow(uint16_t n, const uint8_t* source, uint8_t* destination);
