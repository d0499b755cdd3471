/*
 * Holds the writer and reader state that the codec's parts share, resets coder and decoding tables
 * once, and fills the table row through which the driver identifies, reads and writes JPEG files.
 */
#include "formats/jpeg/jpeg.h"

#include "formats/jpeg/huffman.h"
#include "formats/jpeg/jpegcodec.h"
#include "image/byteorder.h"
#include "image/bytesource.h"

JpegWriterState jpegWriter;
JpegReaderState jpegReader;

namespace {
bool jpegInitialised = false;
}  // namespace

void jpegInit() {
  if (jpegInitialised) return;
  huffEncoderReset();
  // Every table goes back to its default members; the flag set afterwards makes later calls return
  // early, leaving coder state and tables untouched.
  for (HuffDecodeTable& t : jpegReader.huffTables) t = HuffDecodeTable{};
  jpegInitialised = true;
}

// Start of image followed by the first byte of another marker.
int16_t jpegIdentify(const char* fileName) {
  ByteSource s;
  if (!s.open(fileName, 16)) return 0;
  const int b0 = s.nextByteOrEnd();
  const int b1 = s.nextByteOrEnd();
  const int b2 = s.nextByteOrEnd();
  // FF D8 FF E0 gives 1, FF D8 00 gives 0, and a file that fails to open has already given 0.
  return (b0 == 0xFF && b1 == 0xD8 && b2 == 0xFF) ? 1 : 0;
}

const FormatModule jpegModule = {
    .type = FT_JPEG,
    .key = "jpeg",
    .name = "JPEG",
    .extensions = {".jpg"},
    .readingMessage = "Reading JPEG file %s\n",
    .writingMessage = "Writing JPEG file %s (quality=%d)\n",
    .optionLetter = 'j',
    .precedence = 1,
    .exclusive = true,
    .helpLine = "        -j[1..99]:  convert to JPEG file, optional quality (default==32)\n",
    .identificationRank = 2,
    .identify = jpegIdentify,
    .readHeader = jpegReadHeader,
    .readBand = jpegReadBand,
    .closeReader = jpegCloseReader,
    .writeHeader = jpegWriteHeader,
    .writeBand = jpegWriteBand,
    .closeWriter = jpegCloseWriter,
    .setWriteOption = jpegSetQuality,
    .writeOption = &ConversionSettings::jpegQuality,
    .writeOptionDefault = 32,
    .writeOptionPositive = true,
    .lossy = true,
};
