// Huffman entropy coding of quantized blocks: the encoder writes codes through a bit
// accumulator with 0xFF stuffing; the decoder reads them back, handling stuffing, restart
// markers and the failure messages with their offsets in the file.
#pragma once

#include <cstdio>

#include "formats/jpeg/jpegcodec.h"
#include "image/bytesource.h"

// Both coders back to their start: no pending bits, all DC predictions 0.
void huffEncoderReset();
// The decoder's DC predictions and bit buffer back to 0 (at a restart marker).
void huffDecoderRestart();

// Encoding. The stream is the one the writer's header went to; bytes are gathered in the
// coder's own buffer and handed to the stream as they fill up and by huffFlushBits.
void huffEncodeBlock(int component, std::FILE* stream, const CoefBlock& block);
// The four blocks of a colour MCU (Y, Y, Cb, Cr) as huffEncodeBlock would code them in turn,
// each with its scan mask from encodeKernels.scanMaskBlock.
void huffEncodeMcu(std::FILE* stream, const CoefBlock (&blocks)[4], const uint64_t (&masks)[4]);
void huffPutBits(uint16_t value, int count, std::FILE* stream);
// Pads the pending bits with 1-bits to a byte boundary and writes out everything gathered.
void huffFlushBits(std::FILE* stream);
// The encoder alone back to its start for a new file: no pending bits, DC predictions 0. The
// decoder's state is left as it is (a run may be reading a scan while it writes).
void huffEncoderStart();

// Builds a decoding table from a per-symbol code list of n symbols.
void huffBuildDecodeTable(int symbols, HuffDecodeTable& table, const HuffEncodeTable& codes);

// Decoding. huffStartScan hands the decoder the source positioned at the first byte of
// entropy-coded data; from then on the decoder takes its bytes from the source's buffer.
void huffStartScan(ByteSource& source);
// Forgets the source (before it is closed).
void huffEndScan();
void huffDecodeBlock(int component, CoefBlock& block);
// huffDecodeBlock followed by dequantizeBlock with `steps`; returns which rows of the result
// hold a non-zero coefficient: bit r for row r.
uint32_t huffDecodeBlockDequantized(int component, const uint16_t* steps, CoefBlock& block);
int huffDecodeSymbol(const HuffDecodeTable& table);
int16_t huffReceiveExtend(int bits);
