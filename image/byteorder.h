// Byte-order helpers on buffered binary streams, plus the owning stream handle every module
// uses for its files.
//
// Reading past the end is not detected: a missing byte counts as all ones, and when the missing
// byte forms the low half of a 16-bit value the whole value is 0xFFFF. So getBE16 on a stream
// holding only one byte gives 0xFFFF, getLE16 on the single byte 0x34 gives 0xFF34, and a 32-bit
// read past the end gives 0xFFFFFFFF. Write failures are left to the stream's error state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

// Closes the stream, then frees the stream buffer it was given (if any) once nothing can use it.
struct FileCloser {
  char* buffer = nullptr;

  FileCloser() = default;
  explicit FileCloser(char* streamBuffer) noexcept : buffer(streamBuffer) {}
  FileCloser(FileCloser&& other) noexcept : buffer(std::exchange(other.buffer, nullptr)) {}
  FileCloser& operator=(FileCloser&& other) noexcept {
    if (this != &other) {
      delete[] buffer;
      buffer = std::exchange(other.buffer, nullptr);
    }
    return *this;
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { delete[] buffer; }

  void operator()(std::FILE* f) noexcept {
    if (f != nullptr) std::fclose(f);
    releaseBuffer();
  }
  void releaseBuffer() noexcept {
    delete[] buffer;
    buffer = nullptr;
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens for binary reading or writing; a null handle when the open fails. A reading stream gets
// a buffer of kStreamBufferSize bytes, so band-sized reads reach the system as a few large,
// aligned transfers. A writing stream keeps the library's buffer (its write failures show at
// the same points as ever) unless a size is given; a larger one means fewer, larger writes,
// with a failure seen only when the buffer is flushed.
//
// The name STANDARD_OUTPUT_NAME (the command line's lone `-`) opens for writing the standard
// output stream itself, as it stands (a pipe, or a file at its current offset, appended to when
// it was opened so): the stream writes a duplicate of its descriptor, so closing it leaves
// standard output open. Every other name is a file's name.
constexpr size_t kStreamBufferSize = 64 * 1024;
constexpr const char* STANDARD_OUTPUT_NAME = "-";
FilePtr openForReading(const char* name);
FilePtr openForWriting(const char* name, size_t bufferSize = 0);
// The descriptor openForWriting's stream writes through, for a library that writes through a
// descriptor of its own; -1 when the file cannot be opened. As fopen's "wb", the file is made
// (mode 0666 under the umask) or cut to nothing, but one that is empty already is left as it is:
// cutting a file, even an empty one, makes ext4 write its new data out when it is closed (its
// heuristic for files replaced by truncation), which the empty temporary an output is written
// under has no need of.
int openDescriptorForWriting(const char* name);
// Closes the stream and reports whether everything written reached the file.
bool closeStream(FilePtr& stream);

uint16_t getBE16(std::FILE* stream);
uint32_t getBE32(std::FILE* stream);
void putBE16(uint16_t value, std::FILE* stream);
void putBE32(uint32_t value, std::FILE* stream);
uint16_t getLE16(std::FILE* stream);
uint32_t getLE32(std::FILE* stream);
void putLE16(uint16_t value, std::FILE* stream);
void putLE32(uint32_t value, std::FILE* stream);

// The same layouts on memory already read.
inline uint16_t loadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint16_t loadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t loadBE32(const uint8_t* p) {
  return static_cast<uint32_t>(loadBE16(p)) << 16 | loadBE16(p + 2);
}
inline uint32_t loadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(loadLE16(p + 2)) << 16 | loadLE16(p);
}
inline void storeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void storeLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
  storeBE16(p, static_cast<uint16_t>(v >> 16));
  storeBE16(p + 2, static_cast<uint16_t>(v));
}
inline void storeLE32(uint8_t* p, uint32_t v) {
  storeLE16(p, static_cast<uint16_t>(v));
  storeLE16(p + 2, static_cast<uint16_t>(v >> 16));
}
