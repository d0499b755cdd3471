#include "formats/tiff/tiff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"

#ifndef CHROMAV_VERSION_TEXT
#error "CHROMAV_VERSION_TEXT must name the program's version"
#endif

namespace {

constexpr const char* kWarningLogName = "tiffwarn.log";
constexpr size_t kEncodedBufferBytes = 256 * 1024;
constexpr const char* kSoftware = "Quorbell Software, Inc. Chromavelline v" CHROMAV_VERSION_TEXT;

struct TiffCloser {
  void operator()(TIFF* handle) const noexcept {
    if (handle != nullptr) TIFFClose(handle);
  }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The log of the library's warnings while a file is read; the warnings go to the standard
// output when it is not open.
struct WarningLog {
  FilePtr file;
  WarningLog() = default;
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;
  // A run that ends on an error never reaches tiffCloseReader: an empty log must not stay behind.
  ~WarningLog() { tiffCloseWarningLog(); }
};
WarningLog warningLog;

std::FILE* warningStream() { return warningLog.file ? warningLog.file.get() : stdout; }

// Whether `fd` is still the file the log's name leads to (another run may have removed it).
bool isTheNamedLog(int fd) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(kWarningLogName, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Several runs in one directory share the log. Each holds a shared lock on it while it may write,
// and writes each warning through at once; the run that closes it removes it only when it is
// empty and no other run holds it, so that no run's log is removed or emptied under it.
std::FILE* openWarningLog() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(kWarningLogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_SH) == 0 && isTheNamedLog(fd)) {
      std::FILE* log = ::fdopen(fd, "a");
      if (log == nullptr) {
        ::close(fd);
        return nullptr;
      }
      return log;
    }
    ::close(fd);  // removed between the open and the lock: open the new one
  }
  return nullptr;
}

// The input file as the library sees it: read, sought and mapped through these routines. The
// library reads from the mapping where it can; the pages it has read are handed back as the
// bands go by, so that the run's memory does not grow with the file. Each keeps its own file
// position, so that several handles may read one file side by side.
struct InputFile {
  int fd = -1;
  uint64_t position = 0;
  void* base = nullptr;
  size_t size = 0;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the mapped pages back every kBandsPerRelease bands (at most a megabyte or two of the
  // file): often enough to keep memory flat, rarely enough that reading them again costs little.
  static constexpr int kBandsPerRelease = 16;
  int bandsSinceRelease = 0;
  void bandDone() {
    if (++bandsSinceRelease < kBandsPerRelease) return;
    bandsSinceRelease = 0;
    if (base != nullptr && size > 0) ::madvise(base, size, MADV_DONTNEED);
  }
};

InputFile& inputOf(thandle_t handle) { return *static_cast<InputFile*>(handle); }

tmsize_t inputRead(thandle_t handle, void* buffer, tmsize_t size) {
  // Large reads go in pieces, each as large as one call may take.
  InputFile& in = inputOf(handle);
  auto* out = static_cast<uint8_t*>(buffer);
  tmsize_t done = 0;
  while (done < size && in.position <= static_cast<uint64_t>(INT64_MAX)) {
    const size_t want = static_cast<size_t>(std::min<tmsize_t>(size - done, 1 << 30));
    const ssize_t got = ::pread(in.fd, out + done, want, static_cast<off_t>(in.position));
    if (got < 0) return done > 0 ? done : static_cast<tmsize_t>(-1);
    if (got == 0) break;
    done += got;
    in.position += static_cast<uint64_t>(got);
  }
  return done;
}

tmsize_t inputWrite(thandle_t, void*, tmsize_t) {
  errno = EBADF;
  return static_cast<tmsize_t>(-1);
}

toff_t inputSize(thandle_t handle);

toff_t inputSeek(thandle_t handle, toff_t offset, int whence) {
  InputFile& in = inputOf(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = in.position;
  } else if (whence == SEEK_END) {
    base = inputSize(handle);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return static_cast<toff_t>(-1);
  }
  if (offset > static_cast<toff_t>(INT64_MAX) || base + offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return static_cast<toff_t>(-1);
  }
  in.position = base + offset;
  return static_cast<toff_t>(in.position);
}

int inputClose(thandle_t handle) {
  inputOf(handle).close();
  return 0;
}

toff_t inputSize(thandle_t handle) {
  struct stat st {};
  if (::fstat(inputOf(handle).fd, &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}

int inputMap(thandle_t handle, void** base, toff_t* size) {
  InputFile& in = inputOf(handle);
  const toff_t bytes = inputSize(handle);
  if (bytes == 0 || bytes > static_cast<toff_t>(SIZE_MAX)) return 0;
  void* mapped = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, in.fd, 0);
  if (mapped == MAP_FAILED) return 0;
  in.base = mapped;
  in.size = static_cast<size_t>(bytes);
  *base = mapped;
  *size = bytes;
  return 1;
}

void inputUnmap(thandle_t handle, void* base, toff_t size) {
  ::munmap(base, static_cast<size_t>(size));
  InputFile& in = inputOf(handle);
  if (in.base == base) {
    in.base = nullptr;
    in.size = 0;
  }
}

// A second and third handle on the input, for the green and blue planes of an image stored in
// separate planes. The library decodes a compressed strip only from its start on: one handle
// per plane keeps each plane's decoder going from band to band, where one handle would decode
// the strip again from its start for every band of every plane.
struct PlaneInput {
  InputFile input;
  TiffPtr handle;
  void close() {
    handle.reset();
    input.close();
  }
};

struct TiffReader {
  InputFile input;
  TiffPtr handle;
  std::array<PlaneInput, 2> planes;  // planes 1 and 2 of separate planes; plane 0 reads through `handle`
  uint16_t bitsPerSample = 0;
  uint16_t samplesPerPixel = 0;
  uint16_t planarConfig = 0;
  bool rgb = false;
  uint16_t nextRow = 0;
  TiffReader() = default;
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;
  TIFF* planeHandle(uint16_t plane) const { return plane == 0 ? handle.get() : planes[plane - 1].handle.get(); }
  void close() {
    for (PlaneInput& p : planes) p.close();
    handle.reset();
    input.close();
  }
  // Closing the file may still report warnings, so the file goes before the log.
  ~TiffReader() { close(); }
};
TiffReader reader;

struct TiffWriter {
  TiffPtr handle;
  uint16_t compression = COMPRESSION_LZW;
  bool trueColour = false;
  bool grey = false;
  std::vector<uint16_t> redMap;
  std::vector<uint16_t> greenMap;
  std::vector<uint16_t> blueMap;
  std::vector<uint8_t> row;  // the row handed to the library, which may change what it is given
  uint16_t nextRow = 0;
  void freeMaps() {
    std::vector<uint16_t>().swap(redMap);
    std::vector<uint16_t>().swap(greenMap);
    std::vector<uint16_t>().swap(blueMap);
  }
};
TiffWriter writer;

// Set while the plane handles open the input again: the library then repeats what it reported
// when the file was first opened, and the reports are dropped.
bool reportsMuted = false;

// An error the library reported while the input was being opened, kept until the open is over:
// only then is it known whether the library went on and what the error concerns.
struct HeldError {
  std::string module;
  std::string message;
};
bool holdingErrors = false;
std::vector<HeldError> heldErrors;

__attribute__((format(printf, 1, 0))) std::string formatted(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

// "<module>: <message>.\n" into the latch (where the first message of a run stays).
void latchLibraryError(const char* module, const char* message) {
  if (module != nullptr && module[0] != '\0') {
    setErrorFormat("%s: %s.\n", module, message);
  } else {
    setErrorFormat("%s.\n", message);
  }
}

// "<module>: Warning, <message>.\n" on the warning stream.
void writeWarning(const char* module, const std::string& message) {
  // The whole line goes out in one write, so that the lines of runs sharing the log never mix.
  std::string line;
  if (module != nullptr && module[0] != '\0') line.append(module).append(": ");
  line.append("Warning, ").append(message).append(".\n");
  std::FILE* out = warningStream();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// The library's error report: into the latch, or held while the input is being opened.
__attribute__((format(printf, 2, 0))) void tiffErrorReport(const char* module, const char* format,
                                                           va_list args) {
  if (reportsMuted) return;
  if (holdingErrors) {
    heldErrors.push_back({module != nullptr ? module : "", formatted(format, args)});
    return;
  }
  if (errorFlag != 0) return;
  latchLibraryError(module, formatted(format, args).c_str());
}

// The library's warning report, on the warning stream.
__attribute__((format(printf, 2, 0))) void tiffWarningReport(const char* module, const char* format,
                                                             va_list args) {
  if (reportsMuted) return;
  writeWarning(module, formatted(format, args));
}

// The tags that make up the image as it is read: its size, layout, compression, colours and
// where its data lies. An error about any other tag does not touch the pixels.
constexpr uint32_t kImageTags[] = {
    TIFFTAG_IMAGEWIDTH,       TIFFTAG_IMAGELENGTH,     TIFFTAG_BITSPERSAMPLE,  TIFFTAG_COMPRESSION,
    TIFFTAG_PHOTOMETRIC,      TIFFTAG_FILLORDER,       TIFFTAG_STRIPOFFSETS,   TIFFTAG_SAMPLESPERPIXEL,
    TIFFTAG_ROWSPERSTRIP,     TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_PLANARCONFIG,   TIFFTAG_T4OPTIONS,
    TIFFTAG_T6OPTIONS,        TIFFTAG_PREDICTOR,       TIFFTAG_COLORMAP,       TIFFTAG_TILEWIDTH,
    TIFFTAG_TILELENGTH,       TIFFTAG_TILEOFFSETS,     TIFFTAG_TILEBYTECOUNTS, TIFFTAG_EXTRASAMPLES,
    TIFFTAG_SAMPLEFORMAT,     TIFFTAG_JPEGTABLES,      TIFFTAG_JPEGPROC,       TIFFTAG_JPEGIFOFFSET,
    TIFFTAG_JPEGIFBYTECOUNT,  TIFFTAG_JPEGRESTARTINTERVAL, TIFFTAG_JPEGQTABLES, TIFFTAG_JPEGDCTABLES,
    TIFFTAG_JPEGACTABLES,     TIFFTAG_YCBCRCOEFFICIENTS, TIFFTAG_YCBCRSUBSAMPLING, TIFFTAG_YCBCRPOSITIONING,
    TIFFTAG_REFERENCEBLACKWHITE, TIFFTAG_IMAGEDEPTH,   TIFFTAG_TILEDEPTH,
};

// The tag a message of the library is about: a number after "tag " ("custom tag 0 (Tag 0)"), or
// a name in double quotes that the library knows ("Incorrect count for \"Software\""). False
// when the message names no tag.
bool tagOfMessage(TIFF* tif, const std::string& message, uint32_t& tag) {
  for (size_t at = message.find("ag "); at != std::string::npos; at = message.find("ag ", at + 1)) {
    if (at == 0 || (message[at - 1] != 't' && message[at - 1] != 'T')) continue;
    size_t digits = at + 3;
    uint64_t number = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9' && number <= 0xFFFFFFFFu) {
      number = number * 10 + static_cast<uint64_t>(message[digits] - '0');
      ++digits;
    }
    if (digits > at + 3 && number <= 0xFFFFFFFFu) {
      tag = static_cast<uint32_t>(number);
      return true;
    }
  }
  const size_t open = message.find('"');
  const size_t close = open == std::string::npos ? open : message.find('"', open + 1);
  if (close == std::string::npos) return false;
  const std::string name = message.substr(open + 1, close - open - 1);
  reportsMuted = true;  // the library reports a name it does not know
  const TIFFField* field = TIFFFieldWithName(tif, name.c_str());
  reportsMuted = false;
  if (field == nullptr) return false;
  tag = TIFFFieldTag(field);
  return true;
}

// After the input opened: an error the library reported on the way, about a tag that is not one
// of the image's, cost only that tag, and is logged as a warning. Any other error is latched.
void settleHeldErrors(TIFF* tif) {
  for (const HeldError& e : heldErrors) {
    uint32_t tag = 0;
    const bool aside = tif != nullptr && tagOfMessage(tif, e.message, tag) &&
                       std::find(std::begin(kImageTags), std::end(kImageTags), tag) == std::end(kImageTags);
    if (aside) {
      writeWarning(e.module.c_str(), e.message);
    } else {
      latchLibraryError(e.module.c_str(), e.message.c_str());
    }
  }
  heldErrors.clear();
}

void installReportHandlers() {
  TIFFSetErrorHandler(tiffErrorReport);
  TIFFSetWarningHandler(tiffWarningReport);
}

void refuseHeader() {
  reader.close();
  tiffCloseWarningLog();
}

// Opens the input for the library, reporting a failure to open as the library itself does.
TIFF* openInput(const char* fileName) {
  reader.input = InputFile{};
  reader.input.fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (reader.input.fd < 0) {
    const int error = errno;
    if (error > 0 && std::strerror(error) != nullptr) {
      TIFFErrorExt(nullptr, "TIFFOpen", "%s: %s", fileName, std::strerror(error));
    } else {
      TIFFErrorExt(nullptr, "TIFFOpen", "%s: Cannot open", fileName);
    }
    return nullptr;
  }
  TIFF* tif = TIFFClientOpen(fileName, "r", &reader.input, inputRead, inputWrite, inputSeek, inputClose,
                             inputSize, inputMap, inputUnmap);
  if (tif == nullptr) reader.input.close();
  return tif;
}

// Opens the handles of planes 1 and 2 on the input already open, each with a position of its own.
bool openPlaneHandles(const char* fileName) {
  reportsMuted = true;
  bool opened = true;
  for (PlaneInput& p : reader.planes) {
    p.input = InputFile{};
    p.input.fd = ::fcntl(reader.input.fd, F_DUPFD_CLOEXEC, 0);
    if (p.input.fd < 0) {
      opened = false;
      break;
    }
    p.handle.reset(TIFFClientOpen(fileName, "r", &p.input, inputRead, inputWrite, inputSeek, inputClose,
                                  inputSize, inputMap, inputUnmap));
    if (!p.handle) {
      p.input.close();
      opened = false;
      break;
    }
  }
  reportsMuted = false;
  return opened;
}

bool acceptedBitsPerSample(uint16_t bits) { return bits == 1 || bits == 4 || bits == 8; }

// Unpacks 1- or 4-bit pixels to one byte each, from the end of the row so that no packed byte is
// overwritten before it has been used (pixel x comes from byte x / 2 or x / 8, never after x).
void widenRow(uint8_t* row, uint16_t width, uint16_t bits) {
  for (int x = width - 1; x >= 0; --x) {
    const uint8_t packed = row[bits == 4 ? x / 2 : x / 8];
    if (bits == 4) {
      row[x] = static_cast<uint8_t>(x % 2 == 0 ? packed >> 4 : packed & 0x0F);
    } else {
      row[x] = static_cast<uint8_t>((packed >> (7 - x % 8)) & 1);
    }
  }
}

// One row of the open input into `destination`, which holds `capacity` bytes; false when the
// library's row is larger than that or the read fails.
bool readRow(uint8_t* destination, size_t capacity, uint32_t row, uint16_t plane) {
  TIFF* tif = reader.planeHandle(plane);
  const tmsize_t size = TIFFScanlineSize(tif);
  if (size <= 0 || static_cast<uint64_t>(size) > capacity) return false;
  return TIFFReadScanline(tif, destination, row, plane) >= 0;
}


// Opens the input with the library's reports held until the open is over, and a fresh warning
// log; false, with the failure latched, when the file does not open.
bool openReaderInput(const char* fileName) {
  installReportHandlers();
  reader.close();
  tiffCloseWarningLog();
  warningLog.file.reset(openWarningLog());

  reader.rgb = false;
  heldErrors.clear();
  holdingErrors = true;
  reader.handle.reset(openInput(fileName));
  holdingErrors = false;
  settleHeldErrors(reader.handle.get());
  if (!reader.handle) {
    tiffCloseWarningLog();
    setError("can't open TIFF input file\n");
    return false;
  }
  reader.nextRow = 0;
  return true;
}

// Latches "Unsupported TIFF <field>: <value>" and refuses the header. Returns false.
bool refuseField(const char* field, int value) {
  setErrorFormat("Unsupported TIFF %s: %d\n", field, value);
  refuseHeader();
  return false;
}

// The image width and length into `width` and `height`. The descriptor holds 16-bit sizes: a
// larger one would wrap, and rows would then be read into a band sized for the wrapped width,
// so it is refused (false), the sizes kept at their largest.
bool readImageSize(TIFF* tif, uint16_t& width, uint16_t& height) {
  uint32_t imageWidth = 0, imageLength = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &imageWidth);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &imageLength);
  width = static_cast<uint16_t>(std::min<uint32_t>(imageWidth, 0xFFFF));
  height = static_cast<uint16_t>(std::min<uint32_t>(imageLength, 0xFFFF));
  if (imageWidth > 0xFFFF) {
    setErrorFormat("Unsupported TIFF image width: %u\n", static_cast<unsigned>(imageWidth));
  } else if (imageLength > 0xFFFF) {
    setErrorFormat("Unsupported TIFF image length: %u\n", static_cast<unsigned>(imageLength));
  } else {
    return true;
  }
  refuseHeader();
  return false;
}

// The bits and samples per pixel, the planar configuration and the photometric mode; false,
// with the header refused, for a combination the reader does not take.
bool readSampleLayout(TIFF* tif, uint16_t& photometric) {
  uint16_t bits = 0, samples = 0, planar = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool havePhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  if (samples == 0) samples = 1;
  reader.bitsPerSample = bits;
  reader.samplesPerPixel = samples;
  reader.planarConfig = planar;

  const bool oneSample = havePhotometric && photometric != PHOTOMETRIC_RGB;
  if (!havePhotometric) return refuseField("photometric mode", -1);
  if (photometric > PHOTOMETRIC_PALETTE) return refuseField("photometric mode", photometric);
  if (oneSample ? samples != 1 : samples != 3 && samples != 4) {
    return refuseField("samples per pixel", samples);
  }
  if (oneSample ? !acceptedBitsPerSample(bits) : bits != 8) return refuseField("bits per sample", bits);
  return true;
}

// The first `n` entries of the file's colour map into `palette`; false when it has none. A map
// of 8-bit values is taken as it is; one with any larger value holds 16-bit values.
bool readColourMap(TIFF* tif, int n, Palette& palette) {
  uint16_t* red = nullptr;
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr || green == nullptr ||
      blue == nullptr) {
    return false;
  }
  bool sixteenBit = false;
  for (int i = 0; i < n; ++i) {
    if (red[i] > 255 || green[i] > 255 || blue[i] > 255) sixteenBit = true;
  }
  const int shift = sixteenBit ? 8 : 0;
  for (int i = 0; i < n; ++i) {
    palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(red[i] >> shift), static_cast<uint8_t>(green[i] >> shift),
                                       static_cast<uint8_t>(blue[i] >> shift)};
  }
  return true;
}

// `n` evenly spaced grey levels into `palette`, from black up, or from white down.
void fillGreyLevels(bool minIsWhite, int n, Palette& palette) {
  for (int i = 0; i < n; ++i) {
    const auto level = static_cast<uint8_t>((minIsWhite ? n - i - 1 : i) * 255 / (n - 1));
    palette[static_cast<size_t>(i)] = {level, level, level};
  }
}

// A band of an image stored in separate planes: each plane reads through a handle of its own,
// which goes on where its last band ended, into its byte of every pixel. False on a failed read.
bool readPlanesBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer, std::vector<uint8_t>& scratch) {
  const uint32_t top = reader.nextRow;
  for (uint16_t plane = 0; plane < 3; ++plane) {
    for (uint32_t row = top; row < top + rows; ++row) {
      if (!readRow(scratch.data(), scratch.size(), row, plane)) return false;
      uint8_t* out = buffer + 3 * static_cast<size_t>(row - top) * pitch + plane;
      for (uint16_t x = 0; x < width; ++x) out[3 * static_cast<size_t>(x)] = scratch[x];
    }
  }
  reader.nextRow = static_cast<uint16_t>(reader.nextRow + rows);
  return true;
}

// The next row of an image stored with its samples side by side into `out`: three samples a
// pixel for RGB (a fourth dropped through `scratch`), otherwise one byte a pixel.
bool readInterleavedRow(uint16_t width, uint8_t* out, std::vector<uint8_t>& scratch) {
  const uint32_t row = reader.nextRow;
  if (!reader.rgb) {
    const bool read = readRow(out, width, row, 0);
    if (read && reader.bitsPerSample != 8) widenRow(out, width, reader.bitsPerSample);
    return read;
  }
  if (reader.samplesPerPixel != 4) return readRow(out, 3 * static_cast<size_t>(width), row, 0);
  const bool read = readRow(scratch.data(), scratch.size(), row, 0);
  for (size_t x = 0; read && x < width; ++x) {
    out[3 * x] = scratch[4 * x];
    out[3 * x + 1] = scratch[4 * x + 1];
    out[3 * x + 2] = scratch[4 * x + 2];
  }
  return read;
}

// A band of an image stored with its samples side by side, row by row; false on a failed read.
bool readInterleavedBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer,
                         std::vector<uint8_t>& scratch) {
  const size_t rowBytes = reader.rgb ? 3 * static_cast<size_t>(pitch) : pitch;
  for (uint16_t r = 0; r < rows; ++r) {
    if (!readInterleavedRow(width, buffer + static_cast<size_t>(r) * rowBytes, scratch)) return false;
    reader.nextRow = static_cast<uint16_t>(reader.nextRow + 1);
  }
  return true;
}
}  // namespace

// "II" with 42 little-endian or "MM" with 42 big-endian.
int16_t tiffIdentify(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 4)) return 0;
  const int b0 = in.nextByteOrEnd();
  const int b1 = in.nextByteOrEnd();
  if ((b0 != 'I' && b0 != 'M') || b1 != b0) return 0;
  const uint16_t version = b0 == 'I' ? in.getLE16() : in.getBE16();
  return version == 42 ? 1 : 0;
}

void tiffCloseWarningLog() {
  if (!warningLog.file) return;
  std::FILE* log = warningLog.file.get();
  std::fflush(log);
  const int fd = ::fileno(log);
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_size == 0 && isTheNamedLog(fd)) {
    ::unlink(kWarningLogName);
  }
  warningLog.file.reset();  // closing the stream releases the lock
}

int16_t tiffReadHeader(const char* fileName, uint16_t& width, uint16_t& height, int16_t& numColours,
                       Palette& palette) {
  if (!openReaderInput(fileName)) return 0;
  TIFF* tif = reader.handle.get();
  if (!readImageSize(tif, width, height)) return 0;
  uint16_t photometric = 0;
  if (!readSampleLayout(tif, photometric)) return 0;
  if (photometric == PHOTOMETRIC_RGB) {
    if (reader.planarConfig == PLANARCONFIG_SEPARATE && !openPlaneHandles(fileName)) {
      setError("can't open TIFF input file\n");
      refuseHeader();
      return 0;
    }
    reader.rgb = true;
    numColours = 0;
    return 1;
  }
  const int n = 1 << reader.bitsPerSample;
  if (photometric == PHOTOMETRIC_PALETTE) {
    if (!readColourMap(tif, n, palette)) {
      refuseField("photometric mode", photometric);
      return 0;
    }
  } else {
    fillGreyLevels(photometric == PHOTOMETRIC_MINISWHITE, n, palette);
  }
  numColours = static_cast<int16_t>(n);
  return 1;
}

void tiffReadBand(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer) {
  // However the band ends, the pages of the file it read are counted towards a release.
  struct PagesBack {
    ~PagesBack() {
      reader.input.bandDone();
      for (PlaneInput& p : reader.planes) p.input.bandDone();
    }
  } pagesBack;
  if (!reader.handle) {
    setError("error reading tiff file\n");
    return;
  }
  const bool separatePlanes = reader.rgb && reader.planarConfig == PLANARCONFIG_SEPARATE;
  const bool fourSamples = reader.rgb && !separatePlanes && reader.samplesPerPixel == 4;
  std::vector<uint8_t> scratch;
  try {
    if (fourSamples) scratch.resize(static_cast<size_t>(width) * 4);
    if (separatePlanes) scratch.resize(width);
  } catch (const std::bad_alloc&) {
    setError("can't malloc TIFF input scrap buffer\n");
    return;
  }
  const bool read = separatePlanes ? readPlanesBand(width, rows, pitch, buffer, scratch)
                                   : readInterleavedBand(width, rows, pitch, buffer, scratch);
  if (!read) setError("error reading tiff file\n");
}

void tiffCloseReader() {
  reader.close();
  tiffCloseWarningLog();
}

void tiffSetCompression(int16_t compression) {
  writer.compression = compression == 1 ? COMPRESSION_LZW : COMPRESSION_NONE;
}

int16_t tiffWriteHeader(uint16_t width, uint16_t /*height*/, int16_t numColours, const char* fileName,
                        const Palette& palette) {
  installReportHandlers();
  writer.handle.reset();
  writer.freeMaps();
  writer.grey = true;
  const int count = numColours > 256 ? 256 : numColours;
  try {
    writer.row.assign(3 * static_cast<size_t>(width), 0);
    if (count > 0) {
      writer.redMap.assign(256, 0);
      writer.greenMap.assign(256, 0);
      writer.blueMap.assign(256, 0);
    }
  } catch (const std::bad_alloc&) {
    setError("can't malloc TIFF output colour map buffers\n");
    writer.freeMaps();
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const PaletteEntry& c = palette[static_cast<size_t>(i)];
    writer.redMap[static_cast<size_t>(i)] = static_cast<uint16_t>(c[0] * 257);
    writer.greenMap[static_cast<size_t>(i)] = static_cast<uint16_t>(c[1] * 257);
    writer.blueMap[static_cast<size_t>(i)] = static_cast<uint16_t>(c[2] * 257);
    if (c[0] != c[1] || c[1] != c[2]) writer.grey = false;
  }
  writer.trueColour = numColours <= 0;

  // The library writes through the descriptor of the one writer's opening (made, or cut to
  // nothing); a file that cannot be opened so is left to the library, for its own message.
  const int fd = openDescriptorForWriting(fileName);
  if (fd >= 0) {
    writer.handle.reset(TIFFFdOpen(fd, fileName, "w"));
    if (!writer.handle) ::close(fd);
  } else {
    writer.handle.reset(TIFFOpen(fileName, "w"));
  }
  if (!writer.handle) {
    setError("can't open TIFF output file\n");
    writer.freeMaps();
    return 0;
  }
  TIFF* tif = writer.handle.get();
  writer.nextRow = 0;
  const uint16_t photometric = writer.trueColour ? PHOTOMETRIC_RGB
                               : writer.grey    ? PHOTOMETRIC_MINISBLACK
                                                : PHOTOMETRIC_PALETTE;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, writer.compression);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, writer.trueColour ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (photometric == PHOTOMETRIC_PALETTE) {
    TIFFSetField(tif, TIFFTAG_COLORMAP, writer.redMap.data(), writer.greenMap.data(),
                 writer.blueMap.data());
  }
  TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftware);
  // The library's buffer for the encoded data: the encoder hands on what it holds each time the
  // buffer fills, so a larger one means fewer, larger writes.
  TIFFWriteBufferSetup(tif, nullptr, static_cast<tmsize_t>(kEncodedBufferBytes));
  return 1;
}

void tiffWriteBand(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer) {
  if (!writer.handle || writer.row.size() < 3 * static_cast<size_t>(width)) {
    setError("error writing tiff file\n");
    return;
  }
  for (uint16_t r = 0; r < rows; ++r) {
    uint8_t* row = writer.row.data();
    if (writer.trueColour) {
      const uint8_t* in = buffer + 3 * static_cast<size_t>(r) * pitch;
      std::copy(in, in + 3 * static_cast<size_t>(width), row);
    } else {
      const uint8_t* in = buffer + static_cast<size_t>(r) * pitch;
      if (writer.grey) {
        // The grey level of the entry (the low byte of its map entry) replaces the index.
        for (uint16_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(writer.greenMap[in[x]]);
      } else {
        std::copy(in, in + width, row);
      }
    }
    if (TIFFWriteScanline(writer.handle.get(), row, writer.nextRow, 0) < 0) {
      setError("error writing tiff file\n");
      return;
    }
    writer.nextRow = static_cast<uint16_t>(writer.nextRow + 1);
  }
}

void tiffCloseWriter() {
  writer.handle.reset();
  writer.freeMaps();
  std::vector<uint8_t>().swap(writer.row);
}

const FormatModule tiffModule = {
    .type = FT_TIFF,
    .key = "tiff",
    .name = "TIFF",
    .extensions = {".tif"},
    .readingMessage = "Reading Tiff file %s\n",
    .writingMessage = "Writing Tiff file %s (compression type %d)\n",
    .optionLetter = 't',
    .precedence = 5,
    .exclusive = true,
    .helpLine = "        -t[compressionType]:  convert to TIFF file, optional compression\n",
    .identificationRank = 4,
    .identify = tiffIdentify,
    .readHeader = tiffReadHeader,
    .readBand = tiffReadBand,
    .closeReader = tiffCloseReader,
    .writeHeader = tiffWriteHeader,
    .writeBand = tiffWriteBand,
    .closeWriter = tiffCloseWriter,
    .setWriteOption = tiffSetCompression,
    .writeOption = &ConversionSettings::tiffCompression,
    .writeOptionDefault = 1,
    .writerSeeks = true,
};
