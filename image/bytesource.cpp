#include "image/bytesource.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

bool ByteSource::open(const char* name, size_t bufferSize) {
  close();
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  file_.reset(f);
  // The source's own buffer is the only one: the stream hands block reads straight to the system.
  std::setvbuf(f, nullptr, _IONBF, 0);
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || st.st_size < 0) {
    close();
    return false;
  }
  try {
    buffer_.assign(std::max<size_t>(bufferSize, 16), 0);
  } catch (const std::bad_alloc&) {
    close();
    return false;
  }
  size_ = limit_ = static_cast<int64_t>(st.st_size);
  return true;
}

void ByteSource::close() {
  file_.reset();
  std::vector<uint8_t>().swap(buffer_);
  size_ = limit_ = bufferStart_ = 0;
  pos_ = length_ = 0;
  failed_ = false;
}

void ByteSource::setLimit(int64_t limit) { limit_ = std::clamp<int64_t>(limit, 0, size_); }

bool ByteSource::seek(int64_t offset) {
  if (!file_ || offset < 0 || offset > limit_) return false;
  if (offset >= bufferStart_ && offset <= bufferStart_ + static_cast<int64_t>(length_)) {
    pos_ = static_cast<size_t>(offset - bufferStart_);
    return true;
  }
  if (::fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  bufferStart_ = offset;
  pos_ = length_ = 0;
  return true;
}

bool ByteSource::skip(uint64_t n) {
  if (n > static_cast<uint64_t>(available())) return false;
  return seek(tell() + static_cast<int64_t>(n));
}

bool ByteSource::fill() {
  if (!file_) return false;
  bufferStart_ += static_cast<int64_t>(length_);
  pos_ = length_ = 0;
  length_ = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
  return length_ > 0;
}

size_t ByteSource::ensure(size_t want) {
  want = std::min({want, buffer_.size(), static_cast<size_t>(available())});
  if (length_ - pos_ >= want) return buffered();
  if (!file_) return 0;
  // The bytes not yet taken move to the front, and more are read behind them.
  const size_t kept = length_ - pos_;
  std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  bufferStart_ += static_cast<int64_t>(pos_);
  pos_ = 0;
  length_ = kept;
  while (length_ < want) {
    const size_t got = std::fread(buffer_.data() + length_, 1, buffer_.size() - length_, file_.get());
    if (got == 0) break;
    length_ += got;
  }
  return buffered();
}

size_t ByteSource::readUpTo(void* destination, size_t n) {
  auto* dst = static_cast<uint8_t*>(destination);
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(available())));
  size_t done = 0;
  // What the buffer holds first, then large pieces straight into the caller's memory.
  const size_t inBuffer = std::min(n, length_ - pos_);
  if (inBuffer != 0) std::memcpy(dst, buffer_.data() + pos_, inBuffer);
  pos_ += inBuffer;
  done = inBuffer;
  if (done < n && file_) {
    if (n - done >= buffer_.size()) {
      bufferStart_ += static_cast<int64_t>(length_);
      pos_ = length_ = 0;
      while (done < n) {
        const size_t got = std::fread(dst + done, 1, n - done, file_.get());
        if (got == 0) break;
        done += got;
        bufferStart_ += static_cast<int64_t>(got);
      }
    } else {
      while (done < n && fill()) {
        const size_t take = std::min(n - done, length_);
        std::memcpy(dst + done, buffer_.data(), take);
        pos_ = take;
        done += take;
      }
    }
  }
  return done;
}

bool ByteSource::readSlow(void* destination, size_t n) {
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(available())) return false;
  const int64_t start = tell();
  if (readUpTo(destination, n) == n) return true;
  seek(start);  // the file ended before its size said: nothing is consumed
  return false;
}

bool ByteSource::byteSlow(uint8_t& b) {
  if (tell() >= limit_) return false;
  if (pos_ == length_ && !fill()) return false;
  b = buffer_[pos_++];
  return true;
}

// The combinations follow the stream helpers: the end value (-1, all bits set) is combined
// unmasked, so a missing low byte makes the whole value all ones and a missing high byte of a
// little-endian value sets the high bits.
uint16_t ByteSource::getBE16() {
  const int hi = nextByteOrEnd();
  const int lo = nextByteOrEnd();
  return static_cast<uint16_t>(hi * 256 | lo);
}

uint16_t ByteSource::getLE16() {
  const int lo = nextByteOrEnd();
  const int hi = nextByteOrEnd();
  return static_cast<uint16_t>(hi * 256 | lo);
}

namespace {
uint32_t combine32(int high, int low) {
  return static_cast<uint32_t>(static_cast<int64_t>(high) * 65536 | static_cast<int64_t>(low));
}
}  // namespace

uint32_t ByteSource::getBE32() {
  int hi = nextByteOrEnd();
  int lo = nextByteOrEnd();
  const int high = hi * 256 | lo;
  hi = nextByteOrEnd();
  lo = nextByteOrEnd();
  return combine32(high, hi * 256 | lo);
}

uint32_t ByteSource::getLE32() {
  int lo = nextByteOrEnd();
  int hi = nextByteOrEnd();
  const int low = hi * 256 | lo;
  lo = nextByteOrEnd();
  hi = nextByteOrEnd();
  return combine32(hi * 256 | lo, low);
}
