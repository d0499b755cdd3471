// The image descriptor, the conversion settings and the contract every format module offers.
//
// Exactly one image is converted per run. Its reader fills `imageInfo`; its writer consumes it.
// Pixels move from reader to writer in bands of at most BAND_ROWS rows through the two band
// buffers `singleArray` (one palette index per pixel) and `tripleArray` (red, green, blue per
// pixel), both owned by the driver.
//
// Format contract (each module `<fmt>` of raw, gif, jpeg, tiff, targa, ilbm, sun, pcx, pict):
//   <fmt>Identify(name)              1 when the file carries the format's signature, else 0.
//                                    Opens, tests and closes the file; prints and latches nothing.
//   <fmt>ReadHeader(name, w, h, n, palette)
//                                    opens the file and keeps it in the module's reader state,
//                                    sets width, height, numColours (0 for true colour) and the
//                                    palette entries of a palette image. Failures are latched.
//   <fmt>ReadBand(w, rows, pitch, buf)
//                                    decodes the next `rows` rows (1..8) into buf, row r at offset
//                                    r * pitch pixels: indices for a palette image, red, green,
//                                    blue for true colour. Must be harmless after any failure.
//   <fmt>CloseReader()               closes the input; safe after a failure.
//   <fmt>WriteHeader(w, h, n, name, palette)
//                                    creates the file and writes what precedes the pixels;
//                                    n <= 0 asks for true colour, 1..256 for that many entries.
//   <fmt>WriteBand(w, rows, pitch, buf)
//                                    encodes the next rows. Failures are latched.
//   <fmt>CloseWriter()               writes any trailer, flushes and closes; a failure here is
//                                    latched too. Safe after a failure.
// Modules never print and never end the process: they latch (image/errorlatch.h) and return.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr int BAND_ROWS = 8;
constexpr uint16_t MAX_IMAGE_WIDTH = 2720;

// The codes of the formats; a format added later defines the next free code in its own header.
enum FileType : int16_t {
  FT_NONE = 0,
  FT_GIF = 1,
  FT_JPEG = 2,
  FT_PALETTE = 3,  // reserved: never read, written or identified
  FT_TIFF = 4,
  FT_RAW = 5,
  FT_TARGA = 6,
  FT_ILBM = 7,
  FT_SUN = 8,
  FT_PCX = 9,
  FT_PICT = 10,
};

// 256 entries of red, green, blue; full intensity 255.
using PaletteEntry = std::array<uint8_t, 3>;
using Palette = std::array<PaletteEntry, 256>;

struct ImageInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t numColours = 0;  // > 0: palette image with that many entries; <= 0: true colour
  Palette palette{};
};

struct ConversionSettings {
  FileType inputFileType = FT_NONE;
  FileType outputFileType = FT_NONE;
  bool inputIsTrueColour = false;
  bool outputIsTrueColour = false;
  bool depthGiven = false;
  bool want8Bit = false;
  int16_t paletteSize = 0;
  int16_t coloursWanted = 0;
  bool needQuantize = false;
  bool useUniformPalette = false;
  bool doDither = true;
  bool displayImage = false;
  bool vgaDisplay = true;
  int16_t res8514 = 0;
  int16_t requestedRes = 0;
  int16_t displayOffset = 0;
  int16_t jpegQuality = 32;
  int16_t tiffCompression = 1;
  bool overwriteOutput = false;
  bool showStats = false;
};

// Process-wide state of the run.
extern ImageInfo imageInfo;
extern ConversionSettings conversionSettings;
// The band buffers: BAND_ROWS * width bytes and BAND_ROWS * width * 3 bytes.
extern std::vector<uint8_t> singleArray;
extern std::vector<uint8_t> tripleArray;

// Entry point types of the format contract.
using IdentifyFn = int16_t (*)(const char* fileName);
using ReadHeaderFn = int16_t (*)(const char* fileName, uint16_t& width, uint16_t& height,
                                 int16_t& numColours, Palette& palette);
using ReadBandFn = void (*)(uint16_t width, uint16_t rows, uint16_t pitch, uint8_t* buffer);
using WriteHeaderFn = int16_t (*)(uint16_t width, uint16_t height, int16_t numColours,
                                  const char* fileName, const Palette& palette);
using WriteBandFn = void (*)(uint16_t width, uint16_t rows, uint16_t pitch, const uint8_t* buffer);
using CloseFn = void (*)();
using SetOptionFn = void (*)(int16_t value);

// Which band buffer a writer receives.
enum class BandBuffer : uint8_t {
  ByDepth,  // tripleArray when the output is true colour, singleArray otherwise
  Triple,   // always tripleArray (raw)
  Single,   // always singleArray (PCX)
};

// What a format's files can hold when it is written.
enum class OutputDepth : uint8_t {
  Any,             // palette or true colour, as the run decides
  PaletteOnly,     // GIF, PCX: a true-colour input is reduced to a palette (-8 assumed)
  TrueColourOnly,  // raw: a palette input is expanded (-24 assumed)
};

// One row of the driver's format table: every fact the driver, the command line, the help text,
// the fuzz targets and the cross-format tests know about a format. Each format module defines its
// row beside its entry points and declares it in its header. A codec that is not built yet leaves
// its entry points null; identification still works through `identify`.
struct FormatModule {
  FileType type;
  const char* key;                        // the format's folder and fuzz target name, e.g. "targa"
  const char* name;                       // as the user knows it, e.g. "TARGA"
  std::array<const char*, 5> extensions;  // tried in order when a name lacks one; [0] is the default
  const char* readingMessage;             // "Reading ... %s\n"
  const char* writingMessage;             // "Writing ... %s\n", with a %d for `writeOption`

  // The command line. The option letter selects the format for writing; when several are given
  // the one of highest `precedence` wins, except that two `exclusive` ones are refused.
  char optionLetter;
  int precedence;
  bool exclusive = false;
  const char* helpLine = nullptr;  // its line in the help text

  // Identification tries the formats in increasing `identificationRank`.
  int identificationRank;

  IdentifyFn identify;
  ReadHeaderFn readHeader = nullptr;
  ReadBandFn readBand = nullptr;
  CloseFn closeReader = nullptr;
  WriteHeaderFn writeHeader = nullptr;
  WriteBandFn writeBand = nullptr;
  CloseFn closeWriter = nullptr;

  // A setting handed to the writer just before its header routine (JPEG quality, TIFF
  // compression), and the field it comes from. Its number follows the option letter (digits
  // right behind it, else a next argument that begins with a digit, else `writeOptionDefault`);
  // with `writeOptionPositive` a value of 0 or below makes the command line illegal.
  SetOptionFn setWriteOption = nullptr;
  int16_t ConversionSettings::*writeOption = nullptr;
  int16_t writeOptionDefault = 0;
  bool writeOptionPositive = false;

  OutputDepth outputDepth = OutputDepth::Any;
  bool lossy = false;  // its pixels come back only close to what was written (JPEG)
  // The writer's header routine receives coloursWanted as it is (GIF, PCX, raw) rather than 0
  // for true-colour output.
  bool countIsColoursWanted = false;
  BandBuffer writeBuffer = BandBuffer::ByDepth;
  bool writesRowByRow = false;  // GIF: one call per row with rows = 1
  // The writer goes back in its file to fill in what it learns at the end (ILBM's chunk lengths,
  // PICT's picture size), or writes through a library that does (TIFF): its file must be
  // seekable, so standard output receives it through a temporary file copied when whole.
  bool writerSeeks = false;
};
