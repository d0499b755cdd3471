/*
 * Writes a picture of packed 8-bit red, green and blue bytes to a PNG file through libpng. The
 * public function checks the buffer's size, opens the file and builds a table of row pointers,
 * then hands both to the helper, which makes all the libpng calls. A file that was opened but not
 * completely written is removed.
 */
#include "display/platform/capture.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {

// libpng reports failures by longjmp; nothing with a destructor lives across that jump.
bool writeRows(std::FILE* file, png_uint_32 width, png_uint_32 height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePictureAsPng(const std::string& path, const ScreenPicture& picture) {
  // Each row is found at y * width * 3, so another size would mean reading past the buffer; 320 by
  // 200 needs 192000 bytes.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgb.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::vector<png_bytep> rows(picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    rows[y] = const_cast<png_bytep>(picture.rgb.data() + static_cast<size_t>(y) * picture.width * 3);
  }
  bool ok = writeRows(file, picture.width, picture.height, rows.data());
  // Closing flushes what stdio still holds, so a full disk may show only here.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) std::remove(path.c_str());
  return ok;
}
