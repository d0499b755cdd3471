#include "colour/heckbert.h"

#include <algorithm>
#include <new>
#include <vector>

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

struct Quantizer {
  std::vector<uint16_t> histogram;  // [(r5 * 32 + g5) * 32 + b5]
  std::vector<ColourBox> boxes;
  int freeHead = kNone;
  int usedHead = kNone;
  std::vector<PaletteEntry> colours;
  std::vector<int> overflowIndex;  // colours whose component does not fit a byte
  int16_t colourCount = 0;
};
Quantizer q;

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
  } catch (const std::bad_alloc&) {
    q.boxes.clear();
    q.usedHead = q.freeHead = kNone;
    setError("Not enough memory to generate histogram for Heckbert\n");
  }
}

void heckbertAddPixel(uint8_t red, uint8_t green, uint8_t blue) {
  if (q.histogram.empty() || q.usedHead == kNone) return;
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

// heckbertAddPixel for each pixel, with the box's bounds and count kept in locals.
void heckbertAddPixels(const uint8_t* rgb, size_t count) {
  if (q.histogram.empty() || q.usedHead == kNone || count == 0) return;
  ColourBox& box = q.boxes[static_cast<size_t>(q.usedHead)];
  int rMin = box.rMin, rMax = box.rMax, gMin = box.gMin, gMax = box.gMax, bMin = box.bMin, bMax = box.bMax;
  uint16_t* histogram = q.histogram.data();
  for (size_t i = 0; i < count; ++i) {
    const int r = rgb[3 * i] >> 3, g = rgb[3 * i + 1] >> 3, b = rgb[3 * i + 2] >> 3;
    rMin = std::min(rMin, r);
    rMax = std::max(rMax, r);
    gMin = std::min(gMin, g);
    gMax = std::max(gMax, g);
    bMin = std::min(bMin, b);
    bMax = std::max(bMax, b);
    uint16_t& c = histogram[(r * 32 + g) * 32 + b];
    c = static_cast<uint16_t>(c + (c < kCellLimit ? 1 : 0));
  }
  box.rMin = static_cast<int16_t>(rMin);
  box.rMax = static_cast<int16_t>(rMax);
  box.gMin = static_cast<int16_t>(gMin);
  box.gMax = static_cast<int16_t>(gMax);
  box.bMin = static_cast<int16_t>(bMin);
  box.bMax = static_cast<int16_t>(bMax);
  box.count += static_cast<int32_t>(count);
}

void heckbertCut() {
  if (q.histogram.empty() || q.usedHead == kNone) {
    q.colourCount = 0;
    return;
  }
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
