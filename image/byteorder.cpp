#include "image/byteorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

std::FILE* openStandardOutput() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

std::FILE* openEmptied(const char* name) {
  const int fd = openDescriptorForWriting(name);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

// The stream keeps its default buffer when a larger one cannot be had.
FilePtr openBuffered(const char* name, const char* mode, size_t size) {
  const bool writing = mode[0] == 'w';
  const bool standardOutput = writing && std::strcmp(name, STANDARD_OUTPUT_NAME) == 0;
  std::FILE* f = standardOutput ? openStandardOutput() : writing ? openEmptied(name) : std::fopen(name, mode);
  if (f == nullptr) return FilePtr();
  if (size == 0) return FilePtr(f);
  char* buffer = new (std::nothrow) char[size];
  if (buffer != nullptr && std::setvbuf(f, buffer, _IOFBF, size) != 0) {
    delete[] buffer;
    buffer = nullptr;
  }
  return FilePtr(f, FileCloser{buffer});
}

}  // namespace

int openDescriptorForWriting(const char* name) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FilePtr openForReading(const char* name) { return openBuffered(name, "rb", kStreamBufferSize); }
FilePtr openForWriting(const char* name, size_t bufferSize) { return openBuffered(name, "wb", bufferSize); }

bool closeStream(FilePtr& stream) {
  if (!stream) return true;
  const bool hadError = std::ferror(stream.get()) != 0;
  const bool closeFailed = std::fclose(stream.release()) != 0;
  stream.get_deleter().releaseBuffer();
  return !hadError && !closeFailed;
}

namespace {

// A 16-bit read with the stream's end-of-file value (-1, all bits set) combined into the result
// unmasked: a missing low byte makes the whole value -1, a missing high byte (little-endian)
// sets the high bits. The 32-bit readers inherit the sign, so a missing byte in their second
// half gives all ones.
int rawBE16(std::FILE* stream) {
  const int hi = getc_unlocked(stream);
  const int lo = getc_unlocked(stream);
  return hi * 256 | lo;
}

int rawLE16(std::FILE* stream) {
  const int lo = getc_unlocked(stream);
  const int hi = getc_unlocked(stream);
  return hi * 256 | lo;
}

uint32_t combine32(int high, int low) {
  return static_cast<uint32_t>(static_cast<int64_t>(high) * 65536 | static_cast<int64_t>(low));
}

}  // namespace

uint16_t getBE16(std::FILE* stream) { return static_cast<uint16_t>(rawBE16(stream)); }
uint16_t getLE16(std::FILE* stream) { return static_cast<uint16_t>(rawLE16(stream)); }

uint32_t getBE32(std::FILE* stream) {
  const int hi = rawBE16(stream);
  return combine32(hi, rawBE16(stream));
}

uint32_t getLE32(std::FILE* stream) {
  const int lo = rawLE16(stream);
  return combine32(rawLE16(stream), lo);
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
