#include "display/display_testing.h"

#include <png.h>

#include <cstdio>

namespace displaytesting {

testsupport::Picture readPng(const std::string& path) {
  testsupport::Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return picture;
  // Set before the buffer is sized, because PNG_IMAGE_SIZE computes from the format: three bytes a
  // pixel here.
  image.format = PNG_FORMAT_RGB;
  testsupport::Bytes rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return picture;
  // Filled in only after both libpng calls succeed, so a failed decode leaves no half-set picture.
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb = std::move(rgb);
  return picture;
}

std::vector<std::string> traceLines(const testsupport::TempDir& dir) {
  const testsupport::Bytes bytes = testsupport::readFile(dir.file("trace"));
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t b : bytes) {
    if (b == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  // Text after the last newline is dropped; blank lines are kept.
  return lines;
}

std::string firstDifference(const testsupport::Bytes& got, const testsupport::Bytes& want, int screenWidth) {
  if (got.size() != want.size()) return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  const auto sw = static_cast<size_t>(screenWidth);
  for (size_t i = 0; i < got.size(); i += 3) {
    if (got[i] != want[i] || got[i + 1] != want[i + 1] || got[i + 2] != want[i + 2]) {
      // With a width of 640, byte 1926 is pixel 642, reported as column 2, row 1.
      const size_t p = i / 3;
      char text[160];
      std::snprintf(text, sizeof(text), "at %zu,%zu: got %d %d %d, want %d %d %d", p % sw, p / sw, got[i], got[i + 1],
                    got[i + 2], want[i], want[i + 1], want[i + 2]);
      return text;
    }
  }
  return "";
}

bool screenLeft(const testsupport::TempDir& dir, ScreenPicture& picture) {
  ScreenMapping mapping;
  bool madeNew = false;
  ScreenState* state = mapping.open(dir.file("screen"), false, AdapterFamily::None, madeNew);
  // A null state counts as no picture, and visibleScreen is then not called.
  return state != nullptr && visibleScreen(*state, picture);
}

testsupport::Bytes makeSun8(uint32_t width, uint32_t height, const testsupport::Bytes& indices, const Palette& palette) {
  testsupport::Bytes out;
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  const uint32_t rowBytes = (width + 1) & ~1u;
  be32(0x59A66A95);
  be32(width);
  be32(height);
  be32(8);
  be32(rowBytes * height);
  be32(1);  // standard
  be32(1);  // an RGB colour map
  be32(768);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i) out.push_back(c == 0 ? palette[i][0] : c == 1 ? palette[i][1] : palette[i][2]);
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < rowBytes; ++x) out.push_back(x < width ? indices[static_cast<size_t>(y) * width + x] : 0);
  }
  return out;
}

Palette exactPalette() {
  static const uint8_t levels[6] = {0, 60, 96, 128, 192, 252};
  Palette palette{};
  for (int i = 0; i < 256; ++i) {
    const int k = i % 216;
    palette[i][0] = levels[k / 36];
    palette[i][1] = levels[(k / 6) % 6];
    palette[i][2] = levels[k % 6];
  }
  return palette;
}

testsupport::Bytes exactIndices() {
  testsupport::Bytes indices(static_cast<size_t>(SW) * SH);
  for (int y = 0; y < SH; ++y) {
    for (int x = 0; x < SW; ++x) {
      indices[static_cast<size_t>(y) * SW + x] = static_cast<uint8_t>((x / 5 + (y / 3) * 7 + (x * y) / 97 + (x ^ y) % 3) % 216);
    }
  }
  return indices;
}

testsupport::Bytes shownPixels(const testsupport::Bytes& indices, const Palette& palette) {
  auto shown = [](uint8_t v) { return static_cast<uint8_t>(((v >> 2) * 255 + 31) / 63); };
  testsupport::Bytes rgb(indices.size() * 3);
  for (size_t i = 0; i < indices.size(); ++i) {
    rgb[i * 3] = shown(palette[indices[i]][0]);
    rgb[i * 3 + 1] = shown(palette[indices[i]][1]);
    rgb[i * 3 + 2] = shown(palette[indices[i]][2]);
  }
  return rgb;
}

}  // namespace displaytesting
