// Writes a deterministic photographic-looking test image (smooth gradients, noise, sharp edges)
// as KVX raw or binary PPM, streaming row by row so that any height costs the same memory.
//   chromav-genimage WIDTH HEIGHT OUT.raw|OUT.ppm [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Computes the test picture one row at a time, while main parses the arguments, writes a PPM or
// raw header and sends each row straight to the file. A pixel is built in layers: gradients, then
// shapes that overwrite or darken them, then noise. The random state runs on from pixel to pixel
// and row to row, so the same size and seed give the same picture only if rows are requested once
// each, from the top. The buffer passed to row must already hold 3 * width bytes.
struct Generator {
  int width, height;
  uint32_t state;
  uint32_t next() {
    // A xorshift step; a state of 0 would stay 0 for good.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  void row(int y, std::vector<uint8_t>& out) {
    for (int x = 0; x < width; ++x) {
      // Two smooth gradients and a soft radial shade.
      const int dx = x - width / 3, dy = y - height / 2;
      // Needs 64 bits: with sides up to 65535 a single square already reaches about 4.29 billion.
      const long long dist2 = static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy;
      const long long maxd2 = static_cast<long long>(width) * width + static_cast<long long>(height) * height;
      const int shade = static_cast<int>(255 - dist2 * 255 / (maxd2 / 2 + 1));
      // Red rises from 30 to 230 across the width, and green falls from 220 at the top to 40. The
      // tests avoid dividing by zero when a side is one pixel.
      int r = width > 1 ? x * 200 / (width - 1) + 30 : 128;
      int g = height > 1 ? (height - 1 - y) * 180 / (height - 1) + 40 : 128;
      int b = std::clamp(shade, 0, 255);
      // Sharp-edged shapes: a bright block, a dark diagonal band, a checkered patch.
      if (x > width * 6 / 10 && x < width * 8 / 10 && y > height / 10 && y < height * 3 / 10) {
        r = 235; g = 200; b = 30;
      }
      // The remainder keeps its sign, so right of the main diagonal x - y = 410 gives 10 and is
      // dark, while 390 stays 390 and is not. Coming after the block, the band darkens it too: 235
      // becomes 58.
      if (std::abs((x - y) % 400) < 25) { r /= 4; g /= 4; b /= 4; }
      if (x < width / 5 && y > height * 7 / 10 && ((x / 16 + y / 16) & 1)) { r = 250; g = 250; b = 250; }
      const int noise = static_cast<int>(next() % 13) - 6;
      out[3 * static_cast<size_t>(x)] = static_cast<uint8_t>(std::clamp(r + noise, 0, 255));
      out[3 * static_cast<size_t>(x) + 1] = static_cast<uint8_t>(std::clamp(g + noise, 0, 255));
      out[3 * static_cast<size_t>(x) + 2] = static_cast<uint8_t>(std::clamp(b - noise, 0, 255));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: chromav-genimage WIDTH HEIGHT OUT.raw|OUT.ppm [SEED]\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  // The raw header has two bytes for each side, hence the limit. Text that is not a number becomes
  // 0 in atoi and is refused here as well.
  if (width < 1 || width > 65535 || height < 1 || height > 65535) {
    std::fprintf(stderr, "chromav-genimage: width and height must be 1 to 65535\n");
    return 2;
  }
  const std::string out = argv[3];
  const uint32_t seed = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 1;
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr) {
    std::perror(out.c_str());
    return 1;
  }
  const bool ppm = out.size() >= 4 && out.compare(out.size() - 4, 4, ".ppm") == 0;
  if (ppm) {
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  } else {
    // The sides are stored high byte first: a width of 2720 becomes 10, 160.
    const uint8_t head[12] = {'k', 'v', 'x', 'r', 'a', 'w', 0, 2,
                              static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                              static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
    std::fwrite(head, 1, sizeof head, f);
  }
  // The + 1 turns seed 0 into state 1, since the generator could not leave state 0.
  Generator gen{width, height, seed * 2654435761u + 1};
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    gen.row(y, row);
    std::fwrite(row.data(), 1, row.size(), f);
  }
  // Closing writes out what is still buffered, so an error such as a full disk may only appear
  // here.
  if (std::fclose(f) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
