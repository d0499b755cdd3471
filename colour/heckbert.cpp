#include "colour/heckbert.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "colour/cellkernels.h"
#include "image/cpufeatures.h"
#include "image/errorlatch.h"

namespace {

constexpr uint16_t kCellLimit = 32767;
constexpr int kNone = -1;

struct ColourBox {
  int next = kNone;
  int prev = kNone;
  int16_t rMin = 999, rMax = -1, gMin = 999, gMax = -1, bMin = 999, bMax = -1;
  int32_t count = 0;
};

// heckbertAddPixels counts pixel i into sub-table i % kSubTables, so that a run of pixels in one
// cell does not wait on its own increments; the sub-tables are added into `histogram` before
// any of their cells could pass 65535, and before the histogram is read.
constexpr int kSubTables = 4;
constexpr uint32_t kSubTableLimit = 65535;

struct Quantizer {
  std::vector<uint16_t> histogram;  // [(r5 * 32 + g5) * 32 + b5]
  std::vector<uint16_t> subTables;  // kSubTables histograms one after the other, no limit applied
  uint32_t subTableMost = 0;        // the most any sub-table cell can hold now
  std::vector<ColourBox> boxes;
  int freeHead = kNone;
  int usedHead = kNone;
  std::vector<PaletteEntry> colours;
  std::vector<int> overflowIndex;  // colours whose component does not fit a byte
  int16_t colourCount = 0;
};
Quantizer q;

// Adds the sub-tables into the histogram, each sum held at kCellLimit, and empties them.
void mergeSubTables() {
  if (q.subTableMost == 0) return;
  uint16_t* h = q.histogram.data();
  const uint16_t* sub = q.subTables.data();
  for (size_t i = 0; i < 32768; ++i) {
    uint32_t sum = h[i];
    for (size_t t = 0; t < kSubTables; ++t) sum += sub[t * 32768 + i];
    h[i] = static_cast<uint16_t>(std::min<uint32_t>(sum, kCellLimit));
  }
  std::fill(q.subTables.begin(), q.subTables.end(), uint16_t{0});
  q.subTableMost = 0;
}

uint16_t& cell(int r, int g, int b) {
  return q.histogram[static_cast<size_t>((r * 32 + g) * 32 + b)];
}

int popFree() {
  const int i = q.freeHead;
  q.freeHead = q.boxes[static_cast<size_t>(i)].next;
  return i;
}

void pushUsed(int i) {
  ColourBox& box = q.boxes[static_cast<size_t>(i)];
  box.prev = kNone;
  box.next = q.usedHead;
  if (q.usedHead != kNone) q.boxes[static_cast<size_t>(q.usedHead)].prev = i;
  q.usedHead = i;
}

// Bounds of a box on one axis, by axis number (0 red, 1 green, 2 blue).
int16_t& lowOf(ColourBox& b, int axis) { return axis == 0 ? b.rMin : axis == 1 ? b.gMin : b.bMin; }
int16_t& highOf(ColourBox& b, int axis) { return axis == 0 ? b.rMax : axis == 1 ? b.gMax : b.bMax; }

// True when the slice at `v` on `axis` holds a counted cell within the box's other bounds.
bool sliceUsed(const ColourBox& b, int axis, int v) {
  const int rLo = axis == 0 ? v : b.rMin, rHi = axis == 0 ? v : b.rMax;
  const int gLo = axis == 1 ? v : b.gMin, gHi = axis == 1 ? v : b.gMax;
  const int bLo = axis == 2 ? v : b.bMin, bHi = axis == 2 ? v : b.bMax;
  for (int r = rLo; r <= rHi; ++r)
    for (int g = gLo; g <= gHi; ++g)
      for (int bl = bLo; bl <= bHi; ++bl)
        if (cell(r, g, bl) != 0) return true;
  return false;
}

// Shrinks rMin, rMax, gMin, gMax, bMin, bMax in that order to the slices that hold pixels.
void shrink(ColourBox& b) {
  for (int axis = 0; axis < 3; ++axis) {
    int16_t& lo = lowOf(b, axis);
    int16_t& hi = highOf(b, axis);
    if (lo < hi) {
      for (int v = lo; v <= hi; ++v) {
        if (sliceUsed(b, axis, v)) {
          lo = static_cast<int16_t>(v);
          break;
        }
      }
    }
    if (lo < hi) {
      for (int v = hi; v >= lo; --v) {
        if (sliceUsed(b, axis, v)) {
          hi = static_cast<int16_t>(v);
          break;
        }
      }
    }
  }
}

void split(int index) {
  ColourBox& old = q.boxes[static_cast<size_t>(index)];
  const int dr = old.rMax - old.rMin, dg = old.gMax - old.gMin, db = old.bMax - old.bMin;
  int axis;
  if (dr > dg && dr > db) {
    axis = 0;
  } else if (db >= dg) {
    axis = 2;
  } else {
    axis = 1;
  }
  const int lo = lowOf(old, axis), hi = highOf(old, axis);

  int32_t marginal[32] = {};
  for (int v = lo; v <= hi; ++v) {
    ColourBox slice = old;
    lowOf(slice, axis) = highOf(slice, axis) = static_cast<int16_t>(v);
    int32_t sum = 0;
    for (int r = slice.rMin; r <= slice.rMax; ++r)
      for (int g = slice.gMin; g <= slice.gMax; ++g)
        for (int b = slice.bMin; b <= slice.bMax; ++b) sum += cell(r, g, b);
    marginal[v] = sum;
  }

  const int32_t half = old.count / 2;
  int s = hi + 1;
  int32_t running = 0;
  for (int v = lo; v <= hi; ++v) {
    running += marginal[v];
    if (running >= half) {
      s = v;
      break;
    }
  }
  if (s == lo) s = lo + 1;
  if (s > hi) s = hi;

  int32_t lowerCount = 0, upperCount = 0;
  for (int v = lo; v < s; ++v) lowerCount += marginal[v];
  for (int v = s; v <= hi; ++v) upperCount += marginal[v];

  const int fresh = popFree();
  pushUsed(fresh);
  ColourBox& lower = q.boxes[static_cast<size_t>(fresh)];
  ColourBox& upper = q.boxes[static_cast<size_t>(index)];
  const int next = lower.next, prev = lower.prev;
  lower = upper;
  lower.next = next;
  lower.prev = prev;
  highOf(lower, axis) = static_cast<int16_t>(s - 1);
  lower.count = lowerCount;
  lowOf(upper, axis) = static_cast<int16_t>(s);
  upper.count = upperCount;
  shrink(lower);
  shrink(upper);
}

bool splittable(const ColourBox& b) { return b.rMin < b.rMax || b.gMin < b.gMax || b.bMin < b.bMax; }

}  // namespace

void heckbertInit(int16_t maxColours) {
  q = Quantizer{};
  const int n = std::max<int>(1, maxColours);
  try {
    q.boxes.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    setError("Not enough memory to generate histogram for Heckbert\n");
    return;
  }
  for (int i = 0; i < n; ++i) q.boxes[static_cast<size_t>(i)].next = i + 1 < n ? i + 1 : kNone;
  q.freeHead = 0;
  pushUsed(popFree());
  try {
    q.histogram.assign(32768, 0);
    q.subTables.assign(32768 * kSubTables, 0);
  } catch (const std::bad_alloc&) {
    q.boxes.clear();
    std::vector<uint16_t>().swap(q.histogram);
    q.usedHead = q.freeHead = kNone;
    setError("Not enough memory to generate histogram for Heckbert\n");
  }
}

void heckbertAddPixel(uint8_t red, uint8_t green, uint8_t blue) {
  if (q.histogram.empty() || q.usedHead == kNone) return;
  mergeSubTables();
  ColourBox& box = q.boxes[static_cast<size_t>(q.usedHead)];
  const int16_t r = red >> 3, g = green >> 3, b = blue >> 3;
  box.rMin = std::min(box.rMin, r);
  box.rMax = std::max(box.rMax, r);
  box.gMin = std::min(box.gMin, g);
  box.gMax = std::max(box.gMax, g);
  box.bMin = std::min(box.bMin, b);
  box.bMax = std::max(box.bMax, b);
  uint16_t& c = cell(r, g, b);
  if (c < kCellLimit) ++c;
  ++box.count;
}

namespace {

// The smallest and largest byte of each channel over `count` pixels: 96 bytes (32 pixels) at a
// time in three 32-byte vectors, which the compiler builds as two SSE2 registers each or one
// AVX2 register; byte j of a block is always channel j % 3.
using Bytes32 = uint8_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void channelBoundsLoop(const uint8_t* rgb, size_t count, uint8_t (&low)[3],
                                                     uint8_t (&high)[3]) {
  uint8_t l[3] = {255, 255, 255}, h[3] = {0, 0, 0};
  size_t i = 0;
  if (count >= 32) {
    Bytes32 lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      std::memcpy(&lo[k], rgb + 32 * k, 32);
      hi[k] = lo[k];
    }
    for (; i + 32 <= count; i += 32) {
      for (int k = 0; k < 3; ++k) {
        Bytes32 v;
        std::memcpy(&v, rgb + 3 * i + 32 * k, 32);
        lo[k] = v < lo[k] ? v : lo[k];
        hi[k] = v > hi[k] ? v : hi[k];
      }
    }
    for (int j = 0; j < 96; ++j) {
      l[j % 3] = std::min(l[j % 3], lo[j / 32][j % 32]);
      h[j % 3] = std::max(h[j % 3], hi[j / 32][j % 32]);
    }
  }
  for (; i < count; ++i) {
    for (int c = 0; c < 3; ++c) {
      l[c] = std::min(l[c], rgb[3 * i + c]);
      h[c] = std::max(h[c], rgb[3 * i + c]);
    }
  }
  for (int c = 0; c < 3; ++c) {
    low[c] = l[c];
    high[c] = h[c];
  }
}

using ChannelBoundsKernel = void (*)(const uint8_t*, size_t, uint8_t (&)[3], uint8_t (&)[3]);

// The AVX2 build of the bounds loop where the processor has it, chosen once.
ChannelBoundsKernel channelBounds() {
  static const ChannelBoundsKernel chosen = cpuHasAvx2() ? heckbertChannelBoundsAvx2 : heckbertChannelBoundsBaseline;
  return chosen;
}

}  // namespace

// heckbertAddPixel for each pixel: the box's bounds from the channels' extremes (the bound of a
// cell coordinate is that of the byte, shifted), the counts into the sub-tables.
void heckbertAddPixels(const uint8_t* rgb, size_t count) {
  if (q.histogram.empty() || q.usedHead == kNone || count == 0) return;
  ColourBox& box = q.boxes[static_cast<size_t>(q.usedHead)];
  uint8_t low[3], high[3];
  channelBounds()(rgb, count, low, high);
  box.rMin = std::min<int16_t>(box.rMin, static_cast<int16_t>(low[0] >> 3));
  box.rMax = std::max<int16_t>(box.rMax, static_cast<int16_t>(high[0] >> 3));
  box.gMin = std::min<int16_t>(box.gMin, static_cast<int16_t>(low[1] >> 3));
  box.gMax = std::max<int16_t>(box.gMax, static_cast<int16_t>(high[1] >> 3));
  box.bMin = std::min<int16_t>(box.bMin, static_cast<int16_t>(low[2] >> 3));
  box.bMax = std::max<int16_t>(box.bMax, static_cast<int16_t>(high[2] >> 3));
  box.count += static_cast<int32_t>(count);

  uint16_t* t0 = q.subTables.data();
  uint16_t* t1 = t0 + 32768;
  uint16_t* t2 = t1 + 32768;
  uint16_t* t3 = t2 + 32768;
  static_assert(kSubTables == 4);
  while (count > 0) {
    // Each sub-table gets at most a quarter (rounded up) of the pixels of a piece.
    if (q.subTableMost == kSubTableLimit) mergeSubTables();
    const size_t room = static_cast<size_t>(kSubTableLimit - q.subTableMost);
    const size_t piece = std::min(count, room * kSubTables);
    q.subTableMost += static_cast<uint32_t>((piece + kSubTables - 1) / kSubTables);
    // The cells a run at a time; a run's length is a multiple of four, so only the piece's last
    // run leaves pixels after its groups of four.
    static_assert(kCellRun % kSubTables == 0);
    uint16_t cells[kCellRun];
    for (size_t start = 0; start < piece; start += kCellRun) {
      const size_t n = std::min(kCellRun, piece - start);
      cellKernels.cellsOf(rgb + 3 * start, n, cells);
      size_t i = 0;
      for (; i + 4 <= n; i += 4) {
        ++t0[cells[i]];
        ++t1[cells[i + 1]];
        ++t2[cells[i + 2]];
        ++t3[cells[i + 3]];
      }
      for (uint16_t* t = t0; i < n; ++i, t += 32768) ++t[cells[i]];
    }
    rgb += 3 * piece;
    count -= piece;
  }
}

void heckbertCut() {
  if (q.histogram.empty() || q.usedHead == kNone) {
    q.colourCount = 0;
    return;
  }
  mergeSubTables();
  std::vector<uint16_t>().swap(q.subTables);
  while (q.freeHead != kNone) {
    int chosen = kNone;
    int32_t largest = -1;
    for (int i = q.usedHead; i != kNone; i = q.boxes[static_cast<size_t>(i)].next) {
      const ColourBox& b = q.boxes[static_cast<size_t>(i)];
      if (splittable(b) && b.count > largest) {
        chosen = i;
        largest = b.count;
      }
    }
    if (chosen == kNone) break;
    split(chosen);
  }
  q.colours.clear();
  for (int i = q.usedHead; i != kNone; i = q.boxes[static_cast<size_t>(i)].next) {
    const ColourBox& b = q.boxes[static_cast<size_t>(i)];
    const int red = ((b.rMin + b.rMax) * 255) / 62;
    const int green = ((b.gMin + b.gMax) * 255) / 62;
    const int blue = ((b.bMin + b.bMax) * 255) / 62;
    if (red > 255 || green > 255 || blue > 255 || red < 0 || green < 0 || blue < 0) {
      q.overflowIndex.push_back(static_cast<int>(q.colours.size()));
    }
    q.colours.push_back({static_cast<uint8_t>(std::clamp(red, 0, 255)),
                         static_cast<uint8_t>(std::clamp(green, 0, 255)),
                         static_cast<uint8_t>(std::clamp(blue, 0, 255))});
  }
  q.colourCount = static_cast<int16_t>(q.colours.size());
  std::vector<uint16_t>().swap(q.histogram);
  std::vector<ColourBox>().swap(q.boxes);
  q.usedHead = q.freeHead = kNone;
}

void heckbertGetPalette(int16_t& count, Palette& palette) {
  count = q.colourCount;
  const size_t stopAt = q.overflowIndex.empty() ? q.colours.size() : static_cast<size_t>(q.overflowIndex.front());
  for (size_t i = 0; i < stopAt && i < palette.size(); ++i) palette[i] = q.colours[i];
  if (stopAt < q.colours.size()) setError("One of the colours returned by Heckbert is too big\n");
}

void heckbertChannelBoundsBaseline(const uint8_t* rgb, size_t count, uint8_t (&low)[3], uint8_t (&high)[3]) {
  channelBoundsLoop(rgb, count, low, high);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void heckbertChannelBoundsAvx2(const uint8_t* rgb, size_t count, uint8_t (&low)[3],
                                                               uint8_t (&high)[3]) {
  channelBoundsLoop(rgb, count, low, high);
}
#else
void heckbertChannelBoundsAvx2(const uint8_t* rgb, size_t count, uint8_t (&low)[3], uint8_t (&high)[3]) {
  channelBoundsLoop(rgb, count, low, high);
}
#endif
