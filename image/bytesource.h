// The one way readers take bytes from a file: buffered, bounded input that knows its position.
//
// A source opens one file and reads it through its own buffer. Every read is checked against a
// limit: the end of the file, or a narrower end a reader sets for the part it is reading (an IFF
// chunk, a TARGA image area). Nothing is ever read past the limit, so a short or hostile file
// gives a clean answer instead of garbage.
//
// Two end-of-data rules, as a reader needs them:
//   - the checked calls (`read`, `byte`, `skip`, `seek`) say false when the bytes are not there
//     and consume nothing;
//   - the all-ones helpers (`getByte`, `getBE16`, ...) deliver a missing byte as all ones, like
//     the stream helpers of image/byteorder.h (a missing low half makes a 16-bit value 0xFFFF), and
//     latch `failed()`, which stays set until the source is opened again.
// Decoders that work inside the buffer (run-length and entropy decoders) use `ensure`, `data`
// and `advance`, which hand out the buffered bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/byteorder.h"

class ByteSource {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // Opens `name` for reading; false when it cannot be opened, its size cannot be learnt or the
  // buffer cannot be had.
  bool open(const char* name, size_t bufferSize = kDefaultBufferSize);
  // Closes the file and gives the buffer back; safe when nothing is open.
  void close();
  bool isOpen() const { return file_ != nullptr; }

  int64_t size() const { return size_; }
  int64_t tell() const { return bufferStart_ + static_cast<int64_t>(pos_); }
  int64_t limit() const { return limit_; }
  // Sets the end of what may be read, clamped to the file; `clearLimit` restores the file's end.
  void setLimit(int64_t limit);
  void clearLimit() { setLimit(size_); }
  int64_t available() const { return limit_ > tell() ? limit_ - tell() : 0; }
  bool failed() const { return failed_; }

  // Checked reads: all of it or false, with nothing consumed.
  bool seek(int64_t offset);
  bool skip(uint64_t n);
  bool read(void* destination, size_t n) {
    if (n != 0 && n <= length_ - pos_ && static_cast<int64_t>(n) <= available()) {
      std::memcpy(destination, buffer_.data() + pos_, n);
      pos_ += n;
      return true;
    }
    return readSlow(destination, n);
  }
  bool byte(uint8_t& b) {
    if (pos_ < length_ && tell() < limit_) {
      b = buffer_[pos_++];
      return true;
    }
    return byteSlow(b);
  }
  // Reads as many of `n` bytes as the limit allows straight into `destination`; the count read.
  size_t readUpTo(void* destination, size_t n);

  // The all-ones rule: a byte past the limit reads as 0xFF (and latches `failed()`).
  int nextByteOrEnd() {  // the byte, or -1 past the limit
    uint8_t b = 0;
    if (byte(b)) return b;
    failed_ = true;
    return -1;
  }
  uint8_t getByte() { return static_cast<uint8_t>(nextByteOrEnd()); }
  uint16_t getBE16();
  uint32_t getBE32();
  uint16_t getLE16();
  uint32_t getLE32();

  // Direct access. `ensure(want)` makes the next min(want, available(), buffer size) bytes
  // contiguous at `data()` and returns how many bytes `data()` holds (0 only at the limit or
  // when the file cannot be read); `advance(n)` consumes n <= buffered() of them.
  size_t ensure(size_t want);
  const uint8_t* data() const { return buffer_.data() + pos_; }
  size_t buffered() const {
    const size_t inBuffer = length_ - pos_;
    const int64_t left = available();
    return static_cast<int64_t>(inBuffer) < left ? inBuffer : static_cast<size_t>(left);
  }
  void advance(size_t n) { pos_ += n; }

 private:
  bool fill();  // the buffer emptied, the next bytes read into it
  bool readSlow(void* destination, size_t n);
  bool byteSlow(uint8_t& b);

  FilePtr file_;
  std::vector<uint8_t> buffer_;
  int64_t size_ = 0;
  int64_t limit_ = 0;
  int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  size_t pos_ = 0;
  size_t length_ = 0;
  bool failed_ = false;
};
