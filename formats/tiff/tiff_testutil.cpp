/*
 * Builds TIFF files from a plain description of their fields and stored rows, and reads files back
 * as raw fields and scanlines without converting any sample. Writing sets the fields first and the
 * samples afterwards, since the library fixes the layout once data is written. The tests feed the
 * written files to the module's reader and use the reading half to check what its writer produced.
 * Each call opens and closes its own handle.
 */
#include "formats/tiff/tiff_testutil.h"

#include <tiffio.h>

namespace tifftest {

namespace {

constexpr ttag_t kUnknownTag = 65000;

// Rows end on a whole byte, so the bit count is rounded up: 10 pixels of 1 bit take 2 bytes, and 5
// pixels of 4 bits take 3. In a separate plane a row holds a single sample per pixel.
size_t storedRowBytes(const TiffFile& f) {
  const size_t samples = f.planarConfig == PLANARCONFIG_SEPARATE ? 1 : f.samplesPerPixel;
  return (static_cast<size_t>(f.width) * samples * f.bitsPerSample + 7) / 8;
}

}  // namespace

bool writeTiff(const std::string& path, const TiffFile& f) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  if (f.unknownTag) {
    // The library refuses to set a tag it has no definition for, so the tag is registered on this
    // handle alone. A later open does not know it and warns.
    static const TIFFFieldInfo info[] = {
        {kUnknownTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("TestOnly")}};
    TIFFMergeFieldInfo(tif, info, 1);
    TIFFSetField(tif, kUnknownTag, "not known to readers");
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samplesPerPixel);
  if (f.photometric != NO_PHOTOMETRIC) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.planarConfig);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
  // RGB accounts for three samples; the fourth has to be declared as an extra one.
  if (f.samplesPerPixel == 4 && f.photometric == PHOTOMETRIC_RGB) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (!f.colorMap.empty()) {
    // The library takes 1 << bitsPerSample values from each of the three pointers, so the bit
    // depth must be set already and the map must be that long.
    const size_t n = f.colorMap.size() / 3;
    TIFFSetField(tif, TIFFTAG_COLORMAP, f.colorMap.data(), f.colorMap.data() + n,
                 f.colorMap.data() + 2 * n);
  }
  bool ok = true;
  const size_t rowBytes = storedRowBytes(f);
  if (f.tileSize > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.tileSize);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, f.tileSize);
    for (size_t s = 0; s < f.planes.size() && ok; ++s) {
      // One tile per plane is written, at the top left corner. Unlike strips, the plane is not
      // padded here, so it must hold every row that is copied.
      Bytes tile(static_cast<size_t>(TIFFTileSize(tif)), 0);
      const size_t tileRowBytes = tile.size() / f.tileSize;
      for (uint32_t y = 0; y < f.height && y < f.tileSize; ++y) {
        for (size_t b = 0; b < rowBytes && b < tileRowBytes; ++b) {
          tile[y * tileRowBytes + b] = f.planes[s][y * rowBytes + b];
        }
      }
      ok = TIFFWriteTile(tif, tile.data(), 0, 0, 0, static_cast<uint16_t>(s)) >= 0;
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip);
    for (size_t s = 0; s < f.planes.size() && ok; ++s) {
      Bytes plane = f.planes[s];
      // A short or empty plane is filled up with zeros and a long one is cut.
      plane.resize(rowBytes * f.height, 0);
      for (uint32_t y = 0; y < f.height && ok; ++y) {
        ok = TIFFWriteScanline(tif, plane.data() + y * rowBytes, y, static_cast<uint16_t>(s)) >= 0;
      }
    }
  }
  TIFFClose(tif);
  return ok;
}

TiffContents readTiff(const std::string& path) {
  TiffContents c;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return c;
  c.opened = true;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &c.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &c.bitsPerSample);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &c.samplesPerPixel);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &c.photometric);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &c.planarConfig);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &c.compression);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &c.rowsPerStrip);
  // These pointers refer to memory the library owns, so the values are copied before TIFFClose.
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 1) {
    c.hasColorMap = true;
    const size_t n = size_t{1} << c.bitsPerSample;
    for (const uint16_t* map : {red, green, blue}) c.colorMap.insert(c.colorMap.end(), map, map + n);
  }
  const char* software = nullptr;
  if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) == 1 && software != nullptr) c.software = software;
  const auto lineSize = static_cast<size_t>(TIFFScanlineSize(tif));
  Bytes line(lineSize);
  for (uint32_t y = 0; y < c.height; ++y) {
    // Only the first plane is read, and a failing row ends the loop, leaving `rows` short.
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) break;
    c.rows.insert(c.rows.end(), line.begin(), line.end());
  }
  TIFFClose(tif);
  return c;
}

}  // namespace tifftest
