#include "image/byteorder.h"

#include <cstdio>

FilePtr openForReading(const char* name) { return FilePtr(std::fopen(name, "rb")); }
FilePtr openForWriting(const char* name) { return FilePtr(std::fopen(name, "wb")); }

bool closeStream(FilePtr& stream) {
  if (!stream) return true;
  const bool hadError = std::ferror(stream.get()) != 0;
  const bool closeFailed = std::fclose(stream.release()) != 0;
  return !hadError && !closeFailed;
}

// The stream's end-of-file value has every bit set; combining it unmasked gives the all-ones
// results the readers rely on.
uint16_t getBE16(std::FILE* stream) {
  const int hi = getc_unlocked(stream);
  const int lo = getc_unlocked(stream);
  if (lo == EOF) return 0xFFFF;
  if (hi == EOF) return static_cast<uint16_t>(0xFF00 | lo);
  return static_cast<uint16_t>(hi << 8 | lo);
}

uint16_t getLE16(std::FILE* stream) {
  const int lo = getc_unlocked(stream);
  const int hi = getc_unlocked(stream);
  if (lo == EOF) return 0xFFFF;
  if (hi == EOF) return static_cast<uint16_t>(0xFF00 | lo);
  return static_cast<uint16_t>(hi << 8 | lo);
}

uint32_t getBE32(std::FILE* stream) {
  const uint32_t hi = getBE16(stream);
  return hi << 16 | getBE16(stream);
}

uint32_t getLE32(std::FILE* stream) {
  const uint32_t lo = getLE16(stream);
  return static_cast<uint32_t>(getLE16(stream)) << 16 | lo;
}

void putBE16(uint16_t value, std::FILE* stream) {
  putc_unlocked(value >> 8, stream);
  putc_unlocked(value & 0xFF, stream);
}

void putLE16(uint16_t value, std::FILE* stream) {
  putc_unlocked(value & 0xFF, stream);
  putc_unlocked(value >> 8, stream);
}

void putBE32(uint32_t value, std::FILE* stream) {
  putBE16(static_cast<uint16_t>(value >> 16), stream);
  putBE16(static_cast<uint16_t>(value), stream);
}

void putLE32(uint32_t value, std::FILE* stream) {
  putLE16(static_cast<uint16_t>(value), stream);
  putLE16(static_cast<uint16_t>(value >> 16), stream);
}
