#include "colour/backwardtable.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "image/errorlatch.h"

uint8_t* backwardTable = nullptr;
bool backwardTableForceSlowMode = false;

namespace {

std::unique_ptr<uint8_t[]> tableStorage;

constexpr int32_t kRedWeight = 900;
constexpr int32_t kGreenWeight = 3481;
constexpr int32_t kBlueWeight = 121;

// The level a 5-bit cell coordinate stands for.
constexpr int level(int v) { return v * 255 / 31; }

bool allocateTable() {
  tableStorage.reset(new (std::nothrow) uint8_t[BACKWARD_TABLE_SIZE]);
  backwardTable = tableStorage.get();
  if (backwardTable == nullptr) {
    setError("can't malloc backwardTable\n");
    return false;
  }
  return true;
}

// The weighted squared differences of one channel, either looked up in a table (fast mode) or
// computed from the palette (slow mode). Both give the same values. The tables hold one row
// of palette positions per level, so that a search, which walks the positions of one cell,
// reads consecutive values.
struct Terms {
  const Palette& palette;
  const std::vector<uint8_t>& order;
  bool fast;
  std::vector<int32_t> red, green, blue;  // [v * n + position]

  static int32_t term(int32_t weight, int levelValue, int channel) {
    const int32_t d = levelValue - channel;
    return weight * d * d;
  }
  int32_t computed(int32_t weight, int pos, int v, int channel) const {
    return term(weight, level(v), palette[order[static_cast<size_t>(pos)]][static_cast<size_t>(channel)]);
  }
};

// One channel's terms at one level, by palette position: a row of the table or computed.
struct TableRow {
  const int32_t* row;
  int32_t operator()(int pos) const { return row[pos]; }
};
struct ComputedRow {
  const Terms& terms;
  int32_t weight;
  int v, channel;
  int32_t operator()(int pos) const { return terms.computed(weight, pos, v, channel); }
};

}  // namespace

namespace {

// Fast mode keeps a table of every term (32 values per palette position and channel); without
// the memory for it the terms are computed as they are needed.
void chooseTermMode(Terms& terms, int n) {
  if (backwardTableForceSlowMode) return;
  try {
    const size_t size = static_cast<size_t>(n) * 32;
    terms.red.resize(size);
    terms.green.resize(size);
    terms.blue.resize(size);
    terms.fast = true;
  } catch (const std::bad_alloc&) {
    terms.red.clear();
    terms.green.clear();
    terms.blue.clear();
  }
}

int greenOf(const Terms& terms, int pos) { return terms.palette[terms.order[static_cast<size_t>(pos)]][1]; }

// Palette positions in ascending green; the Shell sort fixes the order of equal greens.
void sortByGreen(const Palette& palette, std::vector<uint8_t>& order) {
  const int n = static_cast<int>(order.size());
  auto green = [&](int pos) { return palette[order[static_cast<size_t>(pos)]][1]; };
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (int gap = n / 2; gap > 0; gap /= 2) {
    for (int i = gap; i < n; ++i) {
      for (int j = i - gap; j >= 0 && green(j + gap) < green(j); j -= gap) {
        std::swap(order[static_cast<size_t>(j)], order[static_cast<size_t>(j + gap)]);
      }
    }
  }
}

void fillTermTables(Terms& terms, int n) {
  for (int pos = 0; pos < n; ++pos) {
    if (pos % 64 == 0) std::fputc('.', stderr);
    const PaletteEntry& c = terms.palette[terms.order[static_cast<size_t>(pos)]];
    for (int v = 0; v < 32; ++v) {
      const size_t at = static_cast<size_t>(v * n + pos);
      terms.red[at] = Terms::term(kRedWeight, level(v), c[0]);
      terms.green[at] = Terms::term(kGreenWeight, level(v), c[1]);
      terms.blue[at] = Terms::term(kBlueWeight, level(v), c[2]);
    }
  }
}

// The binary search, from `start` on, for a position whose green equals the level `lg`; where
// there is none, the position the search last looked at.
int greenStart(const Terms& terms, int start, int n, int lg) {
  int low = start;
  int high = n - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    start = mid;
    const int g = greenOf(terms, mid);
    if (g > lg) {
      high = mid - 1;
    } else if (g == lg) {
      break;
    } else {
      low = mid + 1;
    }
  }
  return start;
}

// The position of the palette entry nearest to cell (r5, g5, b5): the better of `start` and the
// previous cell's answer, then the positions on both sides of `start` in the order of green, each
// side given up when a green term alone already loses.
template <class Row>
int nearestPosition(int n, int start, int previous, const Row& greenTerm, const Row& redTerm, const Row& blueTerm) {
  auto distance = [&](int pos) { return greenTerm(pos) + redTerm(pos) + blueTerm(pos); };
  int best = start;
  int32_t bestDistance = distance(start);
  const int32_t previousDistance = distance(previous);
  if (previousDistance < bestDistance) {
    best = previous;
    bestDistance = previousDistance;
  }
  // Try one candidate; false when its green term alone already loses, which ends that side.
  // The whole distance is formed at once and the better kept without a branch: the terms are
  // one load each, and the branches of adding them one by one were mostly mispredicted.
  auto tryPosition = [&](int pos) {
    const int32_t g = greenTerm(pos);
    if (g >= bestDistance) return false;
    const int32_t d = g + redTerm(pos) + blueTerm(pos);
    best = d < bestDistance ? pos : best;
    bestDistance = std::min(d, bestDistance);
    return true;
  };
  int down = start - 1;
  int up = start + 1;
  while (down >= 0 || up < n) {
    if (down >= 0) down = tryPosition(down) ? down - 1 : -1;
    if (up < n) up = tryPosition(up) ? up + 1 : n;
  }
  return best;
}

}  // namespace

void makeBackwardTable(int16_t paletteSize, const Palette& palette) {
  if (!allocateTable()) return;
  const int n = paletteSize < 0 ? 0 : (paletteSize > 256 ? 256 : paletteSize);

  std::vector<uint8_t> order(static_cast<size_t>(n));
  Terms terms{palette, order, false, {}, {}, {}};
  chooseTermMode(terms, n);
  std::fputs(terms.fast ? "Generating inverse palette" : "(Low on memory)\nGenerating inverse palette slowly",
             stderr);

  if (n == 0) {
    // No palette to search: every cell names entry 0.
    for (int i = 0; i < BACKWARD_TABLE_SIZE; ++i) backwardTable[i] = 0;
    std::fputc('\n', stderr);
    return;
  }
  sortByGreen(palette, order);
  if (terms.fast) fillTermTables(terms, n);

  // One green level at a time, starting each search where the last one stopped.
  int start = 0;
  int previous = 0;
  for (int g5 = 0; g5 < 32; ++g5) {
    start = greenStart(terms, start, n, level(g5));
    std::fputc('.', stderr);
    for (int r5 = 0; r5 < 32; ++r5) {
      for (int b5 = 0; b5 < 32; ++b5) {
        int best;
        if (terms.fast) {
          const auto row = [&](const std::vector<int32_t>& table, int v) {
            return TableRow{table.data() + static_cast<size_t>(v) * static_cast<size_t>(n)};
          };
          best = nearestPosition(n, start, previous, row(terms.green, g5), row(terms.red, r5), row(terms.blue, b5));
        } else {
          best = nearestPosition(n, start, previous, ComputedRow{terms, kGreenWeight, g5, 1},
                                 ComputedRow{terms, kRedWeight, r5, 0}, ComputedRow{terms, kBlueWeight, b5, 2});
        }
        backwardTable[(r5 * 32 + g5) * 32 + b5] = order[static_cast<size_t>(best)];
        previous = best;
      }
    }
  }
  std::fputc('\n', stderr);
}

int16_t makeUniformBackwardTable(int16_t redLevels, int16_t greenLevels, int16_t blueLevels) {
  if (!allocateTable()) return 0;
  const int a = redLevels, b = greenLevels, c = blueLevels;
  for (int r5 = 0; r5 < 32; ++r5) {
    const int ri = ((a - 1) * level(r5) + 128) / 255;
    for (int g5 = 0; g5 < 32; ++g5) {
      const int gi = ((b - 1) * level(g5) + 128) / 255;
      for (int b5 = 0; b5 < 32; ++b5) {
        const int bi = ((c - 1) * level(b5) + 128) / 255;
        backwardTable[(r5 * 32 + g5) * 32 + b5] = static_cast<uint8_t>((ri * b + gi) * c + bi);
      }
    }
  }
  return static_cast<int16_t>(a * b * c);
}

void freeBackwardTable() {
  tableStorage.reset();
  backwardTable = nullptr;
}
