/*
 * Turns the files a run leaves in its test directory into values that assertions can compare. The
 * PNG capture becomes packed RGB bytes, which the pixel comparison takes directly, and the trace
 * becomes lines.
 */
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

}  // namespace displaytesting
