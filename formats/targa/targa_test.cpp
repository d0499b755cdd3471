#include "formats/targa/targa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/targa/targa_kernels.h"
#include "image/cpufeatures.h"
#include "image/byteorder.h"
#include "image/errorlatch.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::Bytes;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// Building files

struct Tga {
  uint8_t mapType = 0;
  uint8_t imageType = 2;
  uint16_t mapOrigin = 0;
  uint16_t mapLength = 0;
  uint8_t entrySize = 0;
  uint16_t width = 1;
  uint16_t height = 1;
  uint8_t depth = 24;
  uint8_t descriptor = 0x20;
  Bytes id;
  Bytes map;
  Bytes data;
};

Bytes build(const Tga& t) {
  uint8_t h[18] = {};
  h[0] = static_cast<uint8_t>(t.id.size());
  h[1] = t.mapType;
  h[2] = t.imageType;
  storeLE16(&h[3], t.mapOrigin);
  storeLE16(&h[5], t.mapLength);
  h[7] = t.entrySize;
  storeLE16(&h[12], t.width);
  storeLE16(&h[14], t.height);
  h[16] = t.depth;
  h[17] = t.descriptor;
  Bytes b(18 + t.id.size() + t.map.size() + t.data.size());
  auto at = std::copy(h, h + 18, b.begin());
  at = std::copy(t.id.begin(), t.id.end(), at);
  at = std::copy(t.map.begin(), t.map.end(), at);
  std::copy(t.data.begin(), t.data.end(), at);
  return b;
}

void appendFooter(Bytes& file, uint32_t extensionOffset) {
  const size_t at = file.size();
  file.resize(at + 26, 0);
  storeLE32(&file[at], extensionOffset);
  std::memcpy(&file[at + 8], "TRUEVISION-XFILE.", 18);
}

// Appends an extension area whose scan-line offset is `tableOffset` (or, when `table` is given,
// the offset of that table, placed right after the area), then the footer.
void appendTrailer(Bytes& file, const std::vector<uint32_t>& table, uint32_t tableOffset = 0) {
  const auto extension = static_cast<uint32_t>(file.size());
  file.resize(extension + 495, 0);
  storeLE16(&file[extension], 495);
  if (!table.empty()) tableOffset = extension + 495;
  storeLE32(&file[extension + 490], tableOffset);
  for (uint32_t entry : table) {
    file.resize(file.size() + 4);
    storeLE32(&file[file.size() - 4], entry);
  }
  appendFooter(file, extension);
}

// Run-length packets over stored pixel values of `size` bytes: each entry of `plan` is a packet
// of that many pixels, negative for a run packet (the pixels must then be equal).
Bytes packets(const Bytes& values, size_t size, const std::vector<int>& plan) {
  Bytes out;
  size_t at = 0;
  for (int p : plan) {
    const size_t n = static_cast<size_t>(p < 0 ? -p : p);
    if (p < 0) {
      out.push_back(static_cast<uint8_t>(0x80 + n - 1));
      out.insert(out.end(), values.begin() + at * size, values.begin() + (at + 1) * size);
    } else {
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), values.begin() + at * size, values.begin() + (at + n) * size);
    }
    at += n;
  }
  EXPECT_EQ(at * size, values.size()) << "packet plan does not cover the pixels";
  return out;
}

// Red, green, blue pixels as 24-bit stored values (blue, green, red).
Bytes toBgr(const Bytes& rgb) {
  Bytes b(rgb.size());
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    b[i] = rgb[i + 2];
    b[i + 1] = rgb[i + 1];
    b[i + 2] = rgb[i];
  }
  return b;
}

// The rows of an image (top first, `size` bytes per pixel) in the order a file with this
// descriptor stores them.
Bytes storedOrder(const Bytes& image, uint16_t width, uint16_t height, size_t size,
                  uint8_t descriptor) {
  Bytes out;
  const size_t rowBytes = width * size;
  for (int k = 0; k < height; ++k) {
    const int y = (descriptor & 0x20) != 0 ? k : height - 1 - k;
    for (int i = 0; i < width; ++i) {
      const int x = (descriptor & 0x10) != 0 ? width - 1 - i : i;
      const auto* p = &image[y * rowBytes + x * size];
      out.insert(out.end(), p, p + size);
    }
  }
  return out;
}

// The kernel builds this processor can run: each test that takes a list of them runs whole
// files through every build on the same input.
std::vector<const TargaKernels*> kernelBuilds() {
  std::vector<const TargaKernels*> builds;
  for (const auto& b : targaKernelBuilds()) builds.push_back(b.kernels);
  return builds;
}
const char* buildName(const TargaKernels* k) {
  for (const auto& b : targaKernelBuilds()) {
    if (b.kernels == k) return b.name;
  }
  return "?";
}

// Puts the reader and writer back on the kernels they choose themselves.
struct KernelsRestored {
  ~KernelsRestored() { targaUseKernels(targaKernels()); }
};

// ---------------------------------------------------------------------------------------------
// Reading files

struct Decoded {
  int16_t result = -1;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t colours = -1;
  Palette palette{};
  Bytes pixels;  // every row delivered, top first
  std::string error;
};

// Reads the whole file in bands of 8 rows, as the driver does, stopping at the first failure.
Decoded readTga(const std::string& name) {
  resetErrorLatch();
  Decoded d;
  d.result = targaReadHeader(name.c_str(), d.width, d.height, d.colours, d.palette);
  const size_t size = d.colours > 0 ? 1 : 3;
  std::vector<uint8_t> band(static_cast<size_t>(d.width) * 8 * size + 16, 0xA5);
  for (uint32_t top = 0; top < d.height && errorFlag == 0; top += 8) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(8, d.height - top));
    targaReadBand(d.width, n, d.width, band.data());
    if (errorFlag != 0) break;
    d.pixels.insert(d.pixels.end(), band.begin(), band.begin() + d.width * n * size);
    // Nothing is written past the band.
    for (size_t i = d.width * 8 * size; i < band.size(); ++i) EXPECT_EQ(band[i], 0xA5);
  }
  targaCloseReader();
  if (errorFlag != 0) d.error = errorText;
  return d;
}

// Palette pixels expanded through the palette.
Bytes expand(const Decoded& d) {
  if (d.colours <= 0) return d.pixels;
  Bytes rgb;
  for (uint8_t index : d.pixels) rgb.insert(rgb.end(), d.palette[index].begin(), d.palette[index].end());
  return rgb;
}

class TargaReader : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override { targaCloseReader(); }
  Decoded read(const Bytes& file) {
    const std::string name = dir.file("in.tga");
    testsupport::writeFile(name, file);
    return readTga(name);
  }
  TempDir dir;
};

// A 4 x 20 picture whose pixels all differ: red from x, green from y.
Bytes distinctPicture(uint16_t width, uint16_t height) {
  Bytes p;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.insert(p.end(), {static_cast<uint8_t>(10 * x + 1), static_cast<uint8_t>(7 * y + 2), 99});
    }
  }
  return p;
}

TEST_F(TargaReader, ColourMapOriginLeavesTheLowEntriesBlackAndIdIsSkipped) {
  Tga t;
  t.id = {'h', 'e', 'l', 'l', 'o'};
  t.mapType = 1;
  t.imageType = 1;
  t.mapOrigin = 4;
  t.mapLength = 12;
  t.entrySize = 24;
  for (int i = 0; i < 12; ++i) t.map.insert(t.map.end(), {uint8_t(i), uint8_t(100 + i), uint8_t(200 + i)});
  t.width = 4;
  t.depth = 8;
  t.data = {4, 9, 15, 0};
  const Decoded d = read(build(t));
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.colours, 16);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.palette[i], (PaletteEntry{0, 0, 0})) << i;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(d.palette[4 + i], (PaletteEntry{uint8_t(200 + i), uint8_t(100 + i), uint8_t(i)})) << i;
  }
  EXPECT_EQ(d.pixels, (Bytes{4, 9, 15, 0}));
}

struct LayoutCase {
  const char* what;
  uint8_t imageType;
  uint8_t depth;
  uint8_t mapType;
  uint8_t entrySize;
  Bytes map;
  Bytes data;      // three stored pixels
  int16_t colours;  // expected numColours
  Bytes rgb;       // the three pixels expanded to red, green, blue
};

TEST_F(TargaReader, PixelAndColourMapLayouts) {
  const LayoutCase cases[] = {
      {"24 bits are blue, green, red", 2, 24, 0, 0, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0,
       {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      {"32 bits drop the fourth byte", 2, 32, 0, 0, {}, {1, 2, 3, 0xEE, 4, 5, 6, 0, 7, 8, 9, 0x80}, 0,
       {3, 2, 1, 6, 5, 4, 9, 8, 7}},
      {"16 bits widen 5-bit components", 2, 16, 0, 0, {}, {0xFF, 0x7F, 0x00, 0x80, 0x10, 0x42}, 0,
       {255, 255, 255, 0, 0, 0, 132, 132, 132}},
      {"15 bits ignore the top bit", 2, 15, 0, 0, {}, {0x00, 0xFC, 0xE0, 0x83, 0x1F, 0x00}, 0,
       {255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"grey levels are their own palette", 3, 8, 0, 0, {}, {0, 128, 255}, 256,
       {0, 0, 0, 128, 128, 128, 255, 255, 255}},
      {"grey plus alpha delivers the grey byte", 3, 16, 0, 0, {}, {10, 0xFF, 20, 0, 30, 0x80}, 256,
       {10, 10, 10, 20, 20, 20, 30, 30, 30}},
      {"grey ignores a colour map", 3, 8, 1, 24, {1, 2, 3, 4, 5, 6}, {0, 1, 200}, 256,
       {0, 0, 0, 1, 1, 1, 200, 200, 200}},
      {"true colour skips its colour map", 2, 24, 1, 24, {1, 2, 3, 4, 5, 6}, {10, 20, 30, 0, 0, 0, 1, 2, 3},
       0, {30, 20, 10, 0, 0, 0, 3, 2, 1}},
      {"true colour skips a 32-bit colour map", 2, 16, 1, 32, {1, 2, 3, 4}, {0xFF, 0x7F, 0, 0, 0x1F, 0}, 0,
       {255, 255, 255, 0, 0, 0, 0, 0, 255}},
      {"16-bit map entries widen", 1, 8, 1, 16, {0x00, 0x7C, 0x10, 0x42}, {0, 1, 0}, 2,
       {255, 0, 0, 132, 132, 132, 255, 0, 0}},
      {"15-bit map entries ignore the top bit", 1, 8, 1, 15, {0xE0, 0x83, 0x1F, 0x80}, {1, 0, 1}, 2,
       {0, 0, 255, 0, 255, 0, 0, 0, 255}},
      {"32-bit map entries drop the fourth byte", 1, 8, 1, 32, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 0}, 2,
       {7, 6, 5, 7, 6, 5, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    for (const bool runLength : {false, true}) {
      Tga t;
      t.imageType = static_cast<uint8_t>(c.imageType + (runLength ? 8 : 0));
      t.depth = c.depth;
      t.mapType = c.mapType;
      t.entrySize = c.entrySize;
      t.map = c.map;
      t.mapLength = static_cast<uint16_t>(c.map.size() / ((c.entrySize + 7) / 8 == 0 ? 1 : (c.entrySize + 7) / 8));
      t.width = 3;
      t.data = runLength ? packets(c.data, c.data.size() / 3, {3}) : c.data;
      const Decoded d = read(build(t));
      ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
      EXPECT_EQ(d.colours, c.colours) << c.what;
      EXPECT_EQ(expand(d), c.rgb) << c.what << (runLength ? " (run-length)" : "");
    }
  }
}

TEST_F(TargaReader, GreyWithoutMapHasAFullRamp) {
  Tga t;
  t.imageType = 11;
  t.depth = 8;
  t.width = 2;
  t.data = {0x81, 77};
  const Decoded d = read(build(t));
  ASSERT_EQ(d.result, 1) << d.error;
  ASSERT_EQ(d.colours, 256);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(d.palette[i], (PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)}));
  EXPECT_EQ(d.pixels, (Bytes{77, 77}));
}

// Every storing order is delivered top row first, left to right. The literal packets of 5 pixels
// cross rows of 4 pixels, and one of them crosses the boundary between the first two bands.
TEST_F(TargaReader, EveryOrientationIsDeliveredTopRowFirst) {
  const uint16_t width = 4, height = 20;
  const Bytes picture = distinctPicture(width, height);
  for (const uint8_t descriptor : {0x20, 0x00, 0x30, 0x10}) {
    for (const bool runLength : {false, true}) {
      Tga t;
      t.imageType = runLength ? 10 : 2;
      t.width = width;
      t.height = height;
      t.descriptor = descriptor;
      const Bytes stored = toBgr(storedOrder(picture, width, height, 3, descriptor));
      t.data = runLength ? packets(stored, 3, std::vector<int>(16, 5)) : stored;
      const Decoded d = read(build(t));
      ASSERT_EQ(d.result, 1) << d.error;
      EXPECT_EQ(d.pixels, picture) << "descriptor " << int(descriptor) << (runLength ? " run-length" : "");
    }
  }
}

// Files of every pixel layout, large enough to be read through several buffer fills, whose
// packets have every length from 1 to 128 and cross rows and buffer fills, decoded by each kernel
// build: the pixels must be those the packets hold, converted one by one.
TEST_F(TargaReader, LongPacketStreamsOfEveryLayout) {
  const KernelsRestored restore;
  struct Case {
    const char* what;
    uint8_t imageType;
    uint8_t depth;
    size_t storedBytes;
    uint8_t descriptor;
  };
  const Case cases[] = {
      {"24-bit true colour", 10, 24, 3, 0x20},
      {"24-bit true colour, bottom-up", 10, 24, 3, 0x00},
      {"24-bit true colour, right to left", 10, 24, 3, 0x30},
      {"32-bit true colour", 10, 32, 4, 0x20},
      {"16-bit true colour", 10, 16, 2, 0x20},
      {"8-bit grey", 11, 8, 1, 0x20},
      {"grey and alpha", 11, 16, 2, 0x20},
      {"24-bit uncompressed", 2, 24, 3, 0x20},
  };
  const uint16_t width = 301, height = 480;
  for (const Case& c : cases) {
    uint32_t state = 11;
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    // Stored pixels in file order and the packet plan over them, taking lengths 1..128 in turn
    // for literal and run packets alike.
    const size_t pixels = static_cast<size_t>(width) * height;
    Bytes stored;
    std::vector<int> plan;
    for (size_t done = 0, k = 0; done < pixels; ++k) {
      const size_t n = std::min<size_t>(1 + (k * 37) % 128, pixels - done);
      const bool run = k % 3 == 1;
      Bytes pixel(c.storedBytes);
      for (size_t i = 0; i < n; ++i) {
        if (!run || i == 0) {
          for (auto& b : pixel) b = static_cast<uint8_t>(next());
        }
        stored.insert(stored.end(), pixel.begin(), pixel.end());
      }
      plan.push_back(run ? -static_cast<int>(n) : static_cast<int>(n));
      done += n;
    }
    // What each stored pixel delivers: red, green, blue, or a grey level.
    Bytes delivered;
    for (size_t i = 0; i < pixels; ++i) {
      const uint8_t* p = &stored[i * c.storedBytes];
      if (c.imageType == 11) {
        delivered.push_back(p[0]);
      } else if (c.depth == 16) {
        const unsigned word = p[0] | p[1] << 8;
        for (const unsigned shift : {10u, 5u, 0u}) {
          const unsigned v = word >> shift & 0x1F;
          delivered.push_back(static_cast<uint8_t>(v << 3 | v >> 2));
        }
      } else {
        delivered.insert(delivered.end(), {p[2], p[1], p[0]});
      }
    }
    // The picture as delivered, top row first and left to right.
    const size_t size = c.imageType == 11 ? 1 : 3;
    const Bytes picture = storedOrder(delivered, width, height, size, c.descriptor);
    Tga t;
    t.imageType = c.imageType;
    t.depth = c.depth;
    t.width = width;
    t.height = height;
    t.descriptor = c.descriptor;
    t.data = c.imageType == 2 ? stored : packets(stored, c.storedBytes, plan);
    const Bytes file = build(t);
    ASSERT_GT(file.size(), 64u * 1024) << c.what;
    for (const TargaKernels* k : kernelBuilds()) {
      targaUseKernels(*k);
      const Decoded d = read(file);
      ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
      ASSERT_EQ(d.pixels.size(), picture.size()) << c.what << ": " << d.error;
      EXPECT_TRUE(d.pixels == picture) << c.what << ", " << buildName(k);
    }
  }
}

// A run packet of 5 pixels starting 2 pixels before the end of a stored row gives 2 pixels at its
// end and 3 at the start of the next stored row, which lies in the other band. Bottom-up, the
// second of those rows is delivered first, so the carried-over run must be found again.
TEST_F(TargaReader, RunPacketCrossesRowsAndBands) {
  struct Case {
    uint8_t descriptor;
    int crossingRow;  // the stored row in which the run begins
  };
  for (const Case c : {Case{0x20, 7}, Case{0x00, 0}, Case{0x00, 7}}) {
    const uint16_t width = 3, height = 9;
    Bytes picture = distinctPicture(width, height);
    // Make the five pixels of the run equal, in stored order.
    const Bytes z = {200, 201, 202};
    const int firstImageRow = (c.descriptor & 0x20) != 0 ? c.crossingRow : height - 1 - c.crossingRow;
    const int nextImageRow = (c.descriptor & 0x20) != 0 ? firstImageRow + 1 : firstImageRow - 1;
    for (int x = 1; x < 3; ++x) std::copy(z.begin(), z.end(), &picture[(firstImageRow * width + x) * 3]);
    for (int x = 0; x < 3; ++x) std::copy(z.begin(), z.end(), &picture[(nextImageRow * width + x) * 3]);
    const int before = c.crossingRow * width + 1;
    const int after = width * height - before - 5;
    std::vector<int> plan = {before, -5};
    if (after > 0) plan.push_back(after);
    for (const bool palette : {false, true}) {
      Tga t;
      t.width = width;
      t.height = height;
      t.descriptor = c.descriptor;
      Bytes expected = picture;
      if (palette) {
        // The red component doubles as the index into a grey map.
        t.imageType = 11;
        t.depth = 8;
        Bytes indices;
        for (size_t i = 0; i < picture.size(); i += 3) indices.push_back(picture[i]);
        t.data = packets(storedOrder(indices, width, height, 1, c.descriptor), 1, plan);
        expected = indices;
      } else {
        t.imageType = 10;
        t.data = packets(toBgr(storedOrder(picture, width, height, 3, c.descriptor)), 3, plan);
      }
      const Decoded d = read(build(t));
      ASSERT_EQ(d.result, 1) << d.error;
      EXPECT_EQ(d.pixels, expected) << "descriptor " << int(c.descriptor) << " row " << c.crossingRow
                                    << (palette ? " grey" : " true colour");
    }
  }
}

// A bottom-up file whose scan-line table says where its rows are: the rows sit in the file top
// row first (against what the descriptor says), so only the table gives the right picture.
TEST_F(TargaReader, BottomUpFileFollowsItsScanLineTable) {
  const uint16_t width = 4, height = 20;
  const Bytes picture = distinctPicture(width, height);
  for (const bool runLength : {false, true}) {
    Tga t;
    t.imageType = runLength ? 10 : 2;
    t.width = width;
    t.height = height;
    t.descriptor = 0x00;
    std::vector<uint32_t> rowAt(height);  // file offset of image row y
    const Bytes topDown = toBgr(picture);
    for (int y = 0; y < height; ++y) {
      rowAt[y] = static_cast<uint32_t>(18 + t.data.size());
      const Bytes row(topDown.begin() + y * width * 3, topDown.begin() + (y + 1) * width * 3);
      const Bytes encoded = runLength ? packets(row, 3, {1, 3}) : row;
      t.data.insert(t.data.end(), encoded.begin(), encoded.end());
    }
    // Entry k is the k-th stored row: the bottom row first.
    std::vector<uint32_t> table(rowAt.rbegin(), rowAt.rend());
    Bytes file = build(t);
    appendTrailer(file, table);
    const Decoded d = read(file);
    ASSERT_EQ(d.result, 1) << d.error;
    EXPECT_EQ(d.pixels, picture) << (runLength ? "run-length" : "uncompressed");
  }
}

// Trailers that give no usable table leave the file to be read from its own layout.
TEST_F(TargaReader, UnusableTrailersAreIgnored) {
  const uint16_t width = 3, height = 10;
  const Bytes picture = distinctPicture(width, height);
  Tga t;
  t.imageType = 10;
  t.width = width;
  t.height = height;
  t.descriptor = 0x00;
  t.data = packets(toBgr(storedOrder(picture, width, height, 3, 0x00)), 3, {7, 7, 7, 9});
  const Bytes plain = build(t);
  struct Case {
    const char* what;
    Bytes file;
  };
  std::vector<Case> cases;
  {
    Bytes f = plain;
    appendTrailer(f, {}, 0);
    cases.push_back({"extension area with a scan-line offset of 0", f});
  }
  {
    Bytes f = plain;
    appendTrailer(f, std::vector<uint32_t>(height, 0x7FFFFFF0));
    cases.push_back({"table entries past the end of the file", f});
  }
  {
    Bytes f = plain;
    appendTrailer(f, std::vector<uint32_t>(height, 3));
    cases.push_back({"table entries inside the header", f});
  }
  {
    Bytes f = plain;
    appendTrailer(f, {}, 0xFFFFFF00);
    cases.push_back({"scan-line offset past the end of the file", f});
  }
  {
    Bytes f = plain;
    appendFooter(f, 0xFFFFFFF0);
    cases.push_back({"extension offset past the end of the file", f});
  }
  {
    Bytes f = plain;
    appendTrailer(f, std::vector<uint32_t>(height, 18));
    f[f.size() - 3] = 'Y';  // "TRUEVISION-XFILY."
    cases.push_back({"footer without the signature", f});
  }
  for (const auto& c : cases) {
    const Decoded d = read(c.file);
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.pixels, picture) << c.what;
  }
}

struct MapSizeCase {
  const char* what;
  uint16_t origin;
  uint16_t length;
};

// Only 256 palette entries exist: later entries are read past and dropped.
TEST_F(TargaReader, ColourMapsBeyond256EntriesKeepTheFirst256) {
  for (const MapSizeCase c : {MapSizeCase{"origin 250, 10 entries", 250, 10},
                              MapSizeCase{"origin 0, 300 entries", 0, 300},
                              MapSizeCase{"origin 300, 5 entries", 300, 5}}) {
    Tga t;
    t.mapType = 1;
    t.imageType = 1;
    t.mapOrigin = c.origin;
    t.mapLength = c.length;
    t.entrySize = 24;
    for (int i = 0; i < c.length; ++i) t.map.insert(t.map.end(), {uint8_t(i), uint8_t(i >> 8), 7});
    t.width = 3;
    t.depth = 8;
    t.data = {255, 250, 0};
    const Decoded d = read(build(t));
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.colours, 256) << c.what;
    EXPECT_EQ(d.pixels, (Bytes{255, 250, 0})) << c.what;
    for (int index = 0; index < 256; ++index) {
      const int entry = index - c.origin;
      const PaletteEntry expected =
          entry >= 0 && entry < c.length ? PaletteEntry{7, uint8_t(entry >> 8), uint8_t(entry)} : PaletteEntry{};
      ASSERT_EQ(d.palette[index], expected) << c.what << ", index " << index;
    }
  }
}

struct RefusalCase {
  const char* what;
  uint8_t imageType;
  uint8_t depth;
  uint8_t mapType;
  uint8_t entrySize;
  uint16_t mapLength;
  const char* message;
};

TEST_F(TargaReader, LayoutsThatCannotBeDeliveredAreRefused) {
  const RefusalCase cases[] = {
      {"colour-mapped 16-bit indices", 1, 16, 1, 24, 2, "TARGA image type 1 with 16-bit pixels is not supported\n"},
      {"run-length colour-mapped 24 bits", 9, 24, 1, 24, 2, "TARGA image type 9 with 24-bit pixels is not supported\n"},
      {"grey 24 bits", 3, 24, 0, 0, 0, "TARGA image type 3 with 24-bit pixels is not supported\n"},
      {"run-length grey 32 bits", 11, 32, 0, 0, 0, "TARGA image type 11 with 32-bit pixels is not supported\n"},
      {"true colour 8 bits", 2, 8, 0, 0, 0, "TARGA image type 2 with 8-bit pixels is not supported\n"},
      {"true colour 1 bit", 10, 1, 0, 0, 0, "TARGA image type 10 with 1-bit pixels is not supported\n"},
      {"no image data", 0, 8, 0, 0, 0, "TARGA file holds no image\n"},
      {"colour-mapped without a map", 1, 8, 0, 0, 0, "TARGA colour-mapped image has no colour map\n"},
      {"colour map of 8-bit entries", 1, 8, 1, 8, 2, "TARGA colour map entries of 8 bits are not supported\n"},
      {"colour map of no entries", 9, 8, 1, 24, 0, "TARGA colour map has no entries\n"},
  };
  for (const auto& c : cases) {
    Tga t;
    t.imageType = c.imageType;
    t.depth = c.depth;
    t.mapType = c.mapType;
    t.entrySize = c.entrySize;
    t.mapLength = c.mapLength;
    t.map.assign(c.mapLength * ((c.entrySize + 7) / 8), 9);
    t.width = 2;
    t.height = 2;
    t.data.assign(64, 1);
    testsupport::writeFile(dir.file("bad.tga"), build(t));
    resetErrorLatch();
    uint16_t w = 0, h = 0;
    int16_t n = 5;
    Palette palette{};
    EXPECT_EQ(targaReadHeader(dir.file("bad.tga").c_str(), w, h, n, palette), 0) << c.what;
    EXPECT_EQ(n, 0) << c.what;
    EXPECT_STREQ(errorText, c.message) << c.what;
    uint8_t band[12];
    std::memset(band, 0xA5, sizeof band);
    targaReadBand(2, 2, 2, band);
    EXPECT_TRUE(std::all_of(band, band + sizeof band, [](uint8_t b) { return b == 0xA5; })) << c.what;
    targaCloseReader();
  }
}

TEST_F(TargaReader, MissingFileIsLatchedAndBandsAreHarmless) {
  uint16_t w = 3, h = 3;
  int16_t n = 5;
  Palette palette{};
  EXPECT_EQ(targaReadHeader(dir.file("none.tga").c_str(), w, h, n, palette), 0);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(errorText, "can't open TARGA input file\n");
  uint8_t band[27];
  std::memset(band, 0xA5, sizeof band);
  targaReadBand(3, 3, 3, band);
  EXPECT_TRUE(std::all_of(band, band + sizeof band, [](uint8_t b) { return b == 0xA5; }));
}

// Every size field may lie: none of these may read or write out of bounds (the sanitizer build
// watches that), and each ends with a message.
TEST_F(TargaReader, HostileSizesEndWithAMessage) {
  const uint16_t width = 4, height = 20;
  const Bytes picture = distinctPicture(width, height);
  const auto image = [&](uint8_t type, uint8_t descriptor) {
    Tga t;
    t.imageType = type;
    t.width = width;
    t.height = height;
    t.descriptor = descriptor;
    const Bytes stored = toBgr(storedOrder(picture, width, height, 3, descriptor));
    t.data = type == 10 ? packets(stored, 3, std::vector<int>(16, 5)) : stored;
    return build(t);
  };
  const auto cut = [](Bytes b, size_t keep) {
    b.resize(keep);
    return b;
  };
  const std::string shortData = "TARGA image data runs past the end of the file\n";
  struct Case {
    const char* what;
    Bytes file;
    int16_t result;
    const char* message;
    size_t rowsDelivered;
  };
  std::vector<Case> cases = {
      {"a header of 10 bytes", cut(image(2, 0x20), 10), 0, "TARGA file is too short for its header\n", 0},
      {"an empty file", {}, 0, "TARGA file is too short for its header\n", 0},
      {"uncompressed top-down, cut in row 12", cut(image(2, 0x20), 18 + 12 * 12 + 5), 1, shortData.c_str(), 8},
      {"uncompressed bottom-up, cut in its last stored row", cut(image(2, 0x00), 18 + 19 * 12 + 5), 1,
       shortData.c_str(), 0},
      {"run-length top-down, cut in the last packet", cut(image(10, 0x20), image(10, 0x20).size() - 4), 1,
       shortData.c_str(), 16},
      {"run-length bottom-up, cut in the last packet", cut(image(10, 0x00), image(10, 0x00).size() - 4), 0,
       shortData.c_str(), 0},
  };
  {
    Tga t;
    t.id.assign(200, 'i');
    cases.push_back({"an ID field past the end", cut(build(t), 40), 0,
                     "TARGA image ID field runs past the end of the file\n", 0});
  }
  {
    Tga t;
    t.mapType = 1;
    t.imageType = 1;
    t.depth = 8;
    t.entrySize = 24;
    t.mapLength = 100;
    t.map.assign(300, 1);
    cases.push_back({"a colour map past the end", cut(build(t), 18 + 299), 0,
                     "TARGA colour map runs past the end of the file\n", 0});
  }
  {
    Tga t;
    t.mapType = 1;
    t.imageType = 2;
    t.entrySize = 32;
    t.mapLength = 0xFFFF;
    t.data.assign(10, 0);
    cases.push_back({"a skipped colour map past the end", build(t), 0,
                     "TARGA colour map runs past the end of the file\n", 0});
  }
  {
    // A run packet whose value is missing.
    Tga t;
    t.imageType = 10;
    t.width = 4;
    t.height = 1;
    t.data = {0x83, 1, 2};
    cases.push_back({"a run packet without its value", build(t), 1, shortData.c_str(), 0});
  }
  {
    // Packets asking for more pixels than the data and the trailer after it hold (the trailer's
    // bytes are read as pixels only where the file has enough of them).
    Tga t;
    t.imageType = 10;
    t.width = 300;
    t.height = 1;
    t.data = {0x7F, 1, 2, 3};
    Bytes f = build(t);
    appendTrailer(f, {18});
    cases.push_back({"literal packet running through the trailer past the end of the file", f, 1,
                     shortData.c_str(), 0});
  }
  for (const auto& c : cases) {
    const Decoded d = read(c.file);
    EXPECT_EQ(d.result, c.result) << c.what;
    EXPECT_EQ(d.error, c.message) << c.what;
    EXPECT_EQ(d.pixels.size(), c.rowsDelivered * width * 3) << c.what;
    if (c.rowsDelivered > 0) {
      EXPECT_TRUE(std::equal(d.pixels.begin(), d.pixels.end(), picture.begin())) << c.what;
    }
  }
}

// A writer that reserved too little room for the image data puts the trailer where its last
// packets lie. The rows are read on into the trailer, up to the end of the file, with a warning;
// only a file that ends before the pixels do is refused.
TEST_F(TargaReader, DataRunningIntoTheTrailerIsReadToTheEndOfTheFile) {
  const uint16_t width = 4, height = 20;
  const Bytes picture = distinctPicture(width, height);
  const std::vector<std::string> warned = {
      "Warning: TARGA image data runs into the TARGA 2.0 footer; read up to the end of the file\n"};
  // The trailer's bytes given the size of the file they end.
  const auto footerOnly = [](size_t) {
    Bytes f;
    appendFooter(f, 0);
    return f;
  };
  const auto extensionAndFooter = [](size_t size) {
    Bytes f(12, 0);
    f[0] = 12;  // an extension area too short to name a scan-line table
    appendFooter(f, static_cast<uint32_t>(size - 26 - 12));
    return f;
  };
  struct Case {
    const char* what;
    uint8_t imageType;
    uint8_t descriptor;
    std::function<Bytes(size_t)> trailer;
  };
  const Case cases[] = {
      {"run-length, top row first, into the footer", 10, 0x20, footerOnly},
      {"run-length, bottom row first (rows found by a first walk)", 10, 0x00, footerOnly},
      {"run-length, into an extension area and the footer", 10, 0x20, extensionAndFooter},
      {"uncompressed, top row first, into the footer", 2, 0x20, footerOnly},
      {"uncompressed, bottom row first, into the footer", 2, 0x00, footerOnly},
  };
  for (const Case& c : cases) {
    Tga t;
    t.imageType = c.imageType;
    t.width = width;
    t.height = height;
    t.descriptor = c.descriptor;
    Bytes stored = toBgr(storedOrder(picture, width, height, 3, c.descriptor));
    // Literal packets only: the file's last bytes are the last pixels' bytes.
    t.data = c.imageType == 10 ? packets(stored, 3, {50, 30}) : stored;
    Bytes file = build(t);
    const Bytes trailer = c.trailer(file.size());
    std::copy(trailer.begin(), trailer.end(), file.end() - static_cast<std::ptrdiff_t>(trailer.size()));
    std::copy(trailer.begin(), trailer.end(), stored.end() - static_cast<std::ptrdiff_t>(trailer.size()));
    const Decoded d = read(file);
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    EXPECT_EQ(d.error, "") << c.what;
    EXPECT_EQ(d.pixels, storedOrder(toBgr(stored), width, height, 3, c.descriptor)) << c.what;
    EXPECT_EQ(takeWarnings(), warned) << c.what;
  }
  // Data that ends where the footer begins takes nothing from it and says nothing.
  Tga t;
  t.imageType = 10;
  t.width = width;
  t.height = height;
  t.data = packets(toBgr(picture), 3, {50, 30});
  Bytes file = build(t);
  appendFooter(file, 0);
  const Decoded d = read(file);
  ASSERT_EQ(d.result, 1) << d.error;
  EXPECT_EQ(d.pixels, picture);
  EXPECT_TRUE(takeWarnings().empty());
}

// ---------------------------------------------------------------------------------------------
// Writing files

class TargaWriter : public ::testing::Test {
 protected:
  void SetUp() override { resetErrorLatch(); }
  void TearDown() override {
    targaCloseWriter();
    targaCloseReader();
  }
  // Writes an image (indices or red, green, blue) in bands of 8 and gives the file.
  Bytes write(uint16_t width, uint16_t height, int16_t colours, const Palette& palette, const Bytes& pixels) {
    const std::string name = dir.file("out.tga");
    EXPECT_EQ(targaWriteHeader(width, height, colours, name.c_str(), palette), 1);
    const size_t size = colours > 0 ? 1 : 3;
    for (uint32_t top = 0; top < height; top += 8) {
      const auto n = static_cast<uint16_t>(std::min<uint32_t>(8, height - top));
      targaWriteBand(width, n, width, pixels.data() + top * width * size);
    }
    targaCloseWriter();
    EXPECT_EQ(errorFlag, 0) << errorText;
    return testsupport::readFile(name);
  }
  TempDir dir;
};

Palette colourfulPalette() {
  Palette p{};
  for (int i = 0; i < 256; ++i) p[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  return p;
}

Palette greyPalette() {
  Palette p{};
  for (int i = 0; i < 256; ++i) p[i] = {uint8_t(i / 2), uint8_t(i / 2), uint8_t(i / 2)};
  return p;
}

// The image data of a written file: between the colour map and the extension area.
Bytes imageData(const Bytes& file) {
  const size_t mapBytes = loadLE16(&file[5]) * ((file[7] + 7) / 8);
  const uint32_t extension = loadLE32(&file[file.size() - 26]);
  return Bytes(file.begin() + 18 + mapBytes, file.begin() + extension);
}

struct EncodingCase {
  const char* what;
  int16_t colours;  // 0 for true colour
  bool grey;
  Bytes row;        // indices, or red, green, blue
  Bytes expected;   // the packets
};

Bytes repeat(size_t n, const Bytes& value) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST_F(TargaWriter, RowEncodings) {
  const uint8_t A = 5, B = 6;
  Bytes counting(130);
  for (int i = 0; i < 130; ++i) counting[i] = static_cast<uint8_t>(i);
  const Bytes P = {1, 2, 3}, Q = {4, 5, 6};
  const Bytes Pstored = {3, 2, 1}, Qstored = {6, 5, 4};
  // Rows long enough that equal neighbours are looked for many pixels at a time: runs that begin
  // at odd places of such a stretch, and a run that ends the row. Pixel i of `distinct` is
  // (10 + i, 0, 7), stored (7, 0, 10 + i).
  const auto distinct = [](size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {static_cast<uint8_t>(10 + i), 0, 7});
    return b;
  };
  const auto distinctStored = [](size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {7, 0, static_cast<uint8_t>(10 + i)});
    return b;
  };
  Bytes indices37(37);
  for (size_t i = 0; i < indices37.size(); ++i) indices37[i] = static_cast<uint8_t>(100 + i);
  const EncodingCase cases[] = {
      {"a run of five between 37 different indices and 37 more", 256, false,
       concat({indices37, repeat(5, {A}), indices37}), concat({{36}, indices37, {0x84, A}, {36}, indices37})},
      {"index runs at the start and in the middle of a long row", 256, false,
       concat({repeat(3, {A}), indices37, repeat(4, {B}), indices37}),
       concat({{0x82, A}, {36}, indices37, {0x83, B}, {36}, indices37})},
      {"a run of two between 23 and 20 different true-colour pixels", 0, false, concat({distinct(23), Q, Q, distinct(20)}),
       concat({{22}, distinctStored(23), {0x81}, Qstored, {19}, distinctStored(20)})},
      {"true-colour runs in the first pixels and after 7 more", 0, false,
       concat({P, P, P, distinct(7), Q, Q, distinct(20)}),
       concat({{0x82}, Pstored, {6}, distinctStored(7), {0x81}, Qstored, {19}, distinctStored(20)})},
      {"an index run at the seventeenth pixel", 256, false,
       concat({Bytes(indices37.begin(), indices37.begin() + 16), repeat(3, {A}), indices37}),
       concat({{15}, Bytes(indices37.begin(), indices37.begin() + 16), {0x82, A}, {36}, indices37})},
      {"true-colour neighbours alike but for one byte stay literal", 0, false,
       concat({distinct(5), {1, 2, 3}, {1, 2, 9}, {7, 2, 9}, {7, 4, 9}, distinct(20)}),
       concat({{28}, distinctStored(5), {3, 2, 1}, {9, 2, 1}, {9, 2, 7}, {9, 4, 7}, distinctStored(20)})},
      {"a true-colour run ends a row of 31", 0, false, concat({distinct(29), P, P}),
       concat({{28}, distinctStored(29), {0x81}, Pstored})},
      {"two index pixels alike at the end of a row of 40 stay literal", 256, false,
       concat({indices37, {A, B, B}}),
       concat({{39}, indices37, {A, B, B}})},
      {"A A B is one literal packet", 16, false, {A, A, B}, {0x02, A, A, B}},
      {"A A A B is a run and a literal", 16, false, {A, A, A, B}, {0x82, A, 0x00, B}},
      {"B A A A ends with a run", 16, false, {B, A, A, A}, {0x00, B, 0x82, A}},
      {"130 equal pixels are two runs", 16, false, repeat(130, {A}), {0xFF, A, 0x81, A}},
      {"129 equal pixels leave a run of one", 16, false, repeat(129, {A}), {0xFF, A, 0x80, A}},
      {"130 different pixels are two literal packets", 256, false, counting,
       concat({{0x7F}, Bytes(counting.begin(), counting.begin() + 128), {0x01, 128, 129}})},
      {"a single pixel", 16, false, {B}, {0x00, B}},
      {"true colour P P is a run", 0, false, concat({P, P}), concat({{0x81}, Pstored})},
      {"true colour P Q is a literal packet", 0, false, concat({P, Q}), concat({{0x01}, Pstored, Qstored})},
      {"true colour P Q Q P", 0, false, concat({P, Q, Q, P}),
       concat({{0x00}, Pstored, {0x81}, Qstored, {0x00}, Pstored})},
      {"grey levels: indices 8 and 9 look alike", 256, true, {8, 9, 8, 20}, {0x82, 4, 0x00, 10}},
  };
  for (const auto& c : cases) {
    const auto width = static_cast<uint16_t>(c.colours > 0 ? c.row.size() : c.row.size() / 3);
    const Bytes file = write(width, 1, c.colours, c.grey ? greyPalette() : colourfulPalette(), c.row);
    EXPECT_EQ(imageData(file), c.expected) << c.what;
  }
}

// The packets the format asks for, worked out pixel by pixel: each stretch of equal pixels at
// least `minRun` long is a run (cut into runs of 128), and the pixels between such stretches go
// into literal packets of up to 128.
Bytes modelPackets(const Bytes& pixels, size_t width, size_t rows, size_t size, size_t minRun) {
  Bytes out;
  const auto stored = [&](size_t row, size_t x) {
    const uint8_t* p = &pixels[(row * width + x) * size];
    return size == 1 ? Bytes{p[0]} : Bytes{p[2], p[1], p[0]};
  };
  for (size_t row = 0; row < rows; ++row) {
    const auto flush = [&](size_t from, size_t to) {
      for (size_t x = from; x < to; x += 128) {
        const size_t n = std::min<size_t>(128, to - x);
        out.push_back(static_cast<uint8_t>(n - 1));
        for (size_t k = 0; k < n; ++k) {
          const Bytes b = stored(row, x + k);
          out.insert(out.end(), b.begin(), b.end());
        }
      }
    };
    size_t literalStart = 0;
    for (size_t x = 0; x < width;) {
      size_t end = x + 1;
      while (end < width && stored(row, end) == stored(row, x)) ++end;
      if (end - x >= minRun) {
        flush(literalStart, x);
        for (size_t left = end - x; left > 0;) {
          const size_t n = left > 128 ? 128 : left;
          out.push_back(static_cast<uint8_t>(0x80 + n - 1));
          const Bytes b = stored(row, x);
          out.insert(out.end(), b.begin(), b.end());
          left -= n;
        }
        literalStart = end;
      }
      x = end;
    }
    flush(literalStart, width);
  }
  return out;
}

// Rows of every length up to a few vector steps and some long ones, with few or many repeats,
// against the pixel-by-pixel packets: runs and pairs at every place of the vector search, at the
// ends of rows, and literal stretches of every length.
TEST_F(TargaWriter, RowsMatchThePixelByPixelPackets) {
  const KernelsRestored restore;
  uint32_t state = 7;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint16_t> widths;
  for (uint16_t w = 1; w <= 80; ++w) widths.push_back(w);
  for (const uint16_t w : {127, 128, 129, 255, 256, 257, 1000, 2720}) widths.push_back(w);
  for (const bool trueColour : {false, true}) {
    const size_t size = trueColour ? 3 : 1;
    for (const uint32_t repeatIn8 : {1u, 4u, 6u, 7u}) {  // chance, in eighths, that a pixel repeats
      for (const uint16_t width : widths) {
        const uint16_t rows = 3;
        Bytes pixels(static_cast<size_t>(width) * rows * size);
        for (size_t i = 0; i < pixels.size() / size; ++i) {
          const uint32_t r = next();
          const bool again = i % width != 0 && (r & 7) < repeatIn8;
          for (size_t c = 0; c < size; ++c) {
            // Few values, so that pixels alike but for one byte come up too.
            pixels[i * size + c] = again ? pixels[(i - 1) * size + c] : static_cast<uint8_t>(r >> (8 + 2 * c) & 3);
          }
        }
        const Bytes expected = modelPackets(pixels, width, rows, size, trueColour ? 2 : 3);
        for (const TargaKernels* k : kernelBuilds()) {
          targaUseKernels(*k);
          const Bytes file = write(width, rows, trueColour ? 0 : 256, colourfulPalette(), pixels);
          ASSERT_EQ(imageData(file), expected) << (trueColour ? "true colour" : "indices") << ", width " << width
                                               << ", repeats " << repeatIn8 << "/8, " << buildName(k);
        }
      }
    }
  }
}

// A packet of a row never crosses into the next, so each row's packets end where the next row's
// offset says it begins.
size_t packetBytesOfRow(const Bytes& file, size_t at, size_t width, size_t size) {
  const size_t start = at;
  size_t pixels = 0;
  while (pixels < width && at < file.size()) {
    const uint8_t h = file[at++];
    const size_t n = (h & 0x7F) + 1u;
    at += (h & 0x80) != 0 ? size : n * size;
    pixels += n;
  }
  EXPECT_EQ(pixels, width) << "packets of the row at " << start << " overrun the row";
  return at - start;
}

TEST_F(TargaWriter, TrueColourFileLayoutAndTrailer) {
  const uint16_t width = 5, height = 17;
  const Bytes pixels = testsupport::photoPixels(width, height, 3);
  const Bytes file = write(width, height, -24, Palette{}, pixels);
  ASSERT_GT(file.size(), 18u + 495 + 4 * height + 26);
  const Bytes header(file.begin(), file.begin() + 18);
  EXPECT_EQ(header, (Bytes{0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 17, 0, 24, 0x20}));

  const size_t footer = file.size() - 26;
  const uint32_t extension = loadLE32(&file[footer]);
  EXPECT_EQ(loadLE32(&file[footer + 4]), 0u);
  EXPECT_EQ(std::string(file.begin() + footer + 8, file.end()), std::string("TRUEVISION-XFILE.\0", 18));
  ASSERT_EQ(extension + 495 + 4 * height, footer);

  const uint8_t* ext = &file[extension];
  EXPECT_EQ(loadLE16(ext), 495);
  EXPECT_EQ(std::string(ext + 426, ext + 467), std::string("Quorbell Software, Inc. Chromavelline   \0", 41));
  EXPECT_EQ(loadLE16(ext + 467), 110);
  EXPECT_EQ(loadLE32(ext + 490), extension + 495);
  EXPECT_TRUE(std::all_of(ext + 2, ext + 426, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(ext + 469, ext + 490, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(ext[494], 0);

  uint32_t expected = 18;
  for (int k = 0; k < height; ++k) {
    const uint32_t offset = loadLE32(&file[extension + 495 + 4 * k]);
    ASSERT_EQ(offset, expected) << "row " << k;
    expected += static_cast<uint32_t>(packetBytesOfRow(file, offset, width, 3));
  }
  EXPECT_EQ(expected, extension);
}

TEST_F(TargaWriter, PaletteImagesWriteAColourMapUnlessAllGrey) {
  Palette palette{};
  palette[0] = {255, 0, 0};
  palette[1] = {0, 128, 0};
  palette[2] = {0, 0, 64};
  const Bytes mapped = write(3, 1, 3, palette, {2, 1, 0});
  EXPECT_EQ(Bytes(mapped.begin(), mapped.begin() + 18 + 9),
            (Bytes{0, 1, 9, 0, 0, 3, 0, 24, 0, 0, 0, 0, 3, 0, 1, 0, 8, 0x20,  //
                   0, 0, 255, 0, 128, 0, 64, 0, 0}));
  EXPECT_EQ(imageData(mapped), (Bytes{0x02, 2, 1, 0}));

  const Bytes grey = write(3, 1, 200, greyPalette(), {6, 100, 199});
  EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 18), (Bytes{0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 8, 0x20}));
  EXPECT_EQ(imageData(grey), (Bytes{0x02, 3, 50, 99}));
}

// What the writer writes, the reader gives back.
TEST_F(TargaWriter, RoundTrips) {
  const uint16_t width = 37, height = 19;
  const Bytes rgb = testsupport::photoPixels(width, height, 9);
  Bytes indices(width * height);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(rgb[3 * i] / 4 % 40 / 3 * 3);
  struct Case {
    const char* what;
    int16_t colours;
    Palette palette;
    const Bytes& pixels;
  };
  for (const Case& c : {Case{"true colour", 0, Palette{}, rgb}, Case{"palette", 40, colourfulPalette(), indices},
                        Case{"grey", 256, greyPalette(), indices}}) {
    write(width, height, c.colours, c.palette, c.pixels);
    const Decoded d = readTga(dir.file("out.tga"));
    ASSERT_EQ(d.result, 1) << c.what << ": " << d.error;
    Bytes expected;
    if (c.colours <= 0) {
      expected = c.pixels;
    } else {
      for (uint8_t i : c.pixels) expected.insert(expected.end(), c.palette[i].begin(), c.palette[i].end());
    }
    EXPECT_EQ(expand(d), expected) << c.what;
  }
}

TEST_F(TargaWriter, UncreatableOutputIsLatched) {
  EXPECT_EQ(targaWriteHeader(2, 2, 0, dir.file("no/such/dir.tga").c_str(), Palette{}), 0);
  EXPECT_STREQ(errorText, "can't open TARGA output file\n");
  const uint8_t px[12] = {};
  targaWriteBand(2, 2, 2, px);
  targaCloseWriter();
  EXPECT_STREQ(errorText, "can't open TARGA output file\n");
}

TEST_F(TargaWriter, FullDiskIsLatched) {
  if (!testsupport::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(targaWriteHeader(2, 1, 0, "/dev/full", Palette{}), 1);
  const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
  targaWriteBand(2, 1, 2, px);
  targaCloseWriter();
  EXPECT_STREQ(errorText, "error writing TARGA file (disk full?)\n");
}

}  // namespace
