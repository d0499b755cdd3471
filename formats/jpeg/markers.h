// Marker-level pieces of the codec used by both halves and by the tests.
#pragma once

#include <cstdio>

#include "formats/jpeg/jpegcodec.h"
#include "image/bytesource.h"

// The marker code after any 0xFF fill bytes; -1 at the end of the data; kNotAMarker | byte when
// the first byte read is not 0xFF.
constexpr int kNotAMarker = 0x100;
int jpegReadMarker(ByteSource& source);
// The big-endian segment length minus 2: the number of bytes that follow it (with the source's
// `failed()` set when the data ends inside it).
int jpegReadLength(ByteSource& source);

// One table definition inside a DHT segment: class and id byte, the 16 counts, the symbols.
void jpegWriteHuffmanTable(uint8_t classAndId, std::FILE* stream, const HuffDecodeTable& table);
