#include "driver/pipeline.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "colour/backwardtable.h"
#include "colour/fetchband.h"
#include "colour/heckbert.h"
#include "driver/cmdline.h"
#include "driver/formattable.h"
#include "driver/identify.h"
#include "driver/outputfile.h"
#include "driver/standardstreams.h"
#include "driver/tempfile.h"
#include "display/platform/keyboard.h"
#include "display/d8514.h"
#include "display/svga.h"
#include "image/errorlatch.h"
#include "formats/raw/raw.h"
#include "image/runend.h"

namespace {

struct Run {
  std::string inputName;       // slot 1: the file actually read
  std::string outputName;      // slot 2
  std::string shownInputName;  // the name the user gave
  std::string spoolName;
  bool inputCopyInUse = false;
  bool spoolIsTemp = false;
  Palette sourcePalette{};  // a palette input's own colours while the uniform palette is used
};

[[noreturn]] void refuse(const char* format, const char* text = "") {
  std::fprintf(stderr, format, text);
  endRun(EXIT_REFUSED);
}

[[noreturn]] void refuseNumber(const char* format, int value) {
  std::fprintf(stderr, format, value);
  endRun(EXIT_REFUSED);
}

// Text mode again after a picture (the band fetch's error stop runs this before its message).
bool displayActive = false;
void restoreDisplay() {
  if (displayActive && conversionSettings.vgaDisplay) restoreTextMode();
  if (displayActive && conversionSettings.res8514 != 0) close8514();
  displayActive = false;
}

// A latched failure that no band fetch will report any more (the last band's write, the close
// routines) still ends the run as a failure.
void stopIfLatched() {
  if (errorFlag != 0) {
    restoreDisplay();
    std::fprintf(stderr, "\n%s", errorText);
    endRun(EXIT_REFUSED);
  }
}

// What the reader left out of a picture it delivers, each warning once, on lines of their own:
// those of the header after it is read, those met while the bands were read at the end of a
// run that succeeds.
void printReaderWarnings() {
  for (const std::string& warning : takeWarnings()) std::fputs(warning.c_str(), stderr);
}

void allocateBandBuffers(uint16_t width) {
  try {
    singleArray.assign(static_cast<size_t>(width) * BAND_ROWS, 0);
  } catch (const std::bad_alloc&) {
    refuseNumber("Not enough memory to malloc singleArray (width=%d)\n", width);
  }
  try {
    tripleArray.assign(static_cast<size_t>(width) * BAND_ROWS * 3, 0);
  } catch (const std::bad_alloc&) {
    refuseNumber("Not enough memory to malloc tripleArray (width=%d)\n", width);
  }
}

void freeBandBuffers() {
  std::vector<uint8_t>().swap(singleArray);
  std::vector<uint8_t>().swap(tripleArray);
}

// Both names refer to one existing file (so writing the output would destroy the input).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isDirectory(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A device or a pipe (/dev/null, /dev/stdout): written under its own name, never given an
// extension.
bool isSpecialFile(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void unwrapIfMacBinary(Run& run) {
  if (isMacBinary(run.inputName.c_str()) == 0) return;
  run.shownInputName = run.inputName;
  std::string copy = makeTempName();
  if (copy.empty()) refuse("Can't seem to get a temporary file name\n");
  trackTemporaryFile(TempRole::InputCopy, copy);
  run.inputName = copy;
  printMessage(Message::MacBinary, copy.c_str());
  unwrapMacBinary(128, copy.c_str(), run.shownInputName.c_str());
  if (errorFlag != 0) refuse("Error opening temp file\n");
  run.inputCopyInUse = true;
}

void identify(Run& run) {
  ConversionSettings& s = conversionSettings;
  s.inputFileType = identifyInput(run.inputName);
  if (s.inputFileType == FT_NONE && run.inputCopyInUse) {
    // A header that merely looks like MacBinary (a colour-mapped TARGA file can) wraps nothing
    // we know: read the file itself when it is recognised as it stands.
    std::string original = run.shownInputName;
    const FileType type = identifyInput(original);
    if (type != FT_NONE) {
      forgetTemporaryFile(TempRole::InputCopy);
      run.inputCopyInUse = false;
      run.inputName = original;
      s.inputFileType = type;
    }
  }
  if (s.inputFileType == FT_NONE) {
    const char* shown = shownFileName(run.inputCopyInUse ? run.shownInputName : run.inputName);
    if (isDirectory(run.inputName)) {
      refuse("File %s is a directory\n", shown);
    } else if (fileExists(run.inputName)) {
      printMessage(Message::CannotIdentify, shown);
    } else {
      printMessage(Message::DoesNotExist, shown);
    }
    endRun(EXIT_REFUSED);
  }
  if (!run.inputCopyInUse) run.shownInputName = run.inputName;
}

void printReadingAndWriting(const Run& run, const FormatModule& in, const FormatModule* out) {
  std::fprintf(stderr, in.readingMessage, shownFileName(run.shownInputName));
  if (out == nullptr) return;
  if (out->writeOption != nullptr) {
    std::fprintf(stderr, out->writingMessage, shownFileName(run.outputName),
                 static_cast<int>(conversionSettings.*(out->writeOption)));
  } else {
    std::fprintf(stderr, out->writingMessage, shownFileName(run.outputName));
  }
}

void decide() {
  ConversionSettings& s = conversionSettings;
  ImageInfo& info = imageInfo;
  const bool paletteInput = !s.inputIsTrueColour;

  const FormatModule* out = formatModule(s.outputFileType);
  const OutputDepth depth = out != nullptr ? out->outputDepth : OutputDepth::Any;
  if (depth == OutputDepth::TrueColourOnly && paletteInput) {
    if (!s.depthGiven) printMessage(Message::TwentyFourAssumed);
    else if (s.want8Bit) printMessage(Message::EightIgnored);
    s.want8Bit = false;
    s.depthGiven = true;
  }
  if (depth == OutputDepth::PaletteOnly && s.inputIsTrueColour) {
    if (!s.depthGiven) printMessage(Message::EightAssumed);
    else if (!s.want8Bit) printMessage(Message::TwentyFourIgnored);
    s.want8Bit = true;
    s.depthGiven = true;
  }
  s.outputIsTrueColour = s.depthGiven ? !s.want8Bit : s.inputIsTrueColour;

  if (s.paletteSize != 0) {
    s.coloursWanted = s.paletteSize;
  } else if (!s.outputIsTrueColour) {
    s.coloursWanted = s.inputIsTrueColour ? 256 : info.numColours;
  } else {
    s.coloursWanted = s.inputIsTrueColour ? info.numColours : -24;
  }

  if (s.inputIsTrueColour && !s.outputIsTrueColour) {
    s.needQuantize = true;
  } else {
    s.needQuantize = s.coloursWanted > 0 && info.numColours > s.coloursWanted;
  }

  if (s.inputIsTrueColour && s.displayImage && !s.needQuantize) {
    s.useUniformPalette = true;
    s.needQuantize = true;
    s.doDither = true;
    s.coloursWanted = 256;
  }
}

// The quantization pass: every band as true colour, spooled unless the input already is raw,
// counted into the median-cut histogram; then the palette, the inverse table and the spool
// reopened as the input.
void quantizationPass(Run& run) {
  ConversionSettings& s = conversionSettings;
  ImageInfo& info = imageInfo;
  const bool inputIsSpool = s.inputFileType == FT_RAW;
  if (inputIsSpool) {
    run.spoolName = run.inputName;
  } else {
    run.spoolName = makeTempName();
    if (run.spoolName.empty()) refuse("Can't seem to get a temporary file name\n");
    trackTemporaryFile(TempRole::Spool, run.spoolName);
    printMessage(Message::SpoolFile, run.spoolName.c_str());
    run.spoolIsTemp = true;
    rawWriteHeader(info.width, info.height, -24, run.spoolName.c_str(), info.palette);
  }

  std::fputs("Doing Heckbert quantization", stderr);
  heckbertInit(s.coloursWanted);
  for (uint32_t top = 0; top < info.height; top += BAND_ROWS) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, info.height - top));
    std::fputc('.', stderr);
    fetchBand(n, true, false, false);
    if (!inputIsSpool) rawWriteBand(info.width, n, info.width, tripleArray.data());
    heckbertAddPixels(tripleArray.data(), static_cast<size_t>(info.width) * n);
  }
  freeBandBuffers();
  heckbertCut();
  int16_t produced = 0;
  heckbertGetPalette(produced, info.palette);

  formatModule(s.inputFileType)->closeReader();
  std::fputc('\n', stderr);
  if (!inputIsSpool) {
    rawCloseWriter();
    s.inputFileType = FT_RAW;
    s.inputIsTrueColour = true;
  }
  bandReader = rawReadBand;
  expansionPalette = nullptr;

  makeBackwardTable(s.coloursWanted, info.palette);

  uint16_t width = 0, height = 0;
  int16_t scratch = 0;
  if (rawReadHeader(run.spoolName.c_str(), width, height, scratch, info.palette) == 0) {
    // The spool was written by this run; a failed write shows up here at the latest.
    stopIfLatched();
    refuse("Can't open %s \n", shownFileName(run.inputName));
  }
  allocateBandBuffers(info.width);
}

void setUpDisplay() {
  ConversionSettings& s = conversionSettings;
  const ImageInfo& info = imageInfo;
  const int16_t count = s.inputIsTrueColour ? s.coloursWanted : info.numColours;
  s.res8514 = detect8514();
  if (s.res8514 != 0) s.vgaDisplay = false;
  if (s.vgaDisplay) {
    detectSvgaChipset();
    if (s.displayOffset == 0) setSvgaMode();
    loadVgaPalette(0, count, info.palette);
  }
  if (s.res8514 != 0) {
    if (!choose8514Resolution(s.res8514, s.requestedRes, info.width, info.height, s.res8514)) {
      refuse("Desired resolution is larger than available\n");
    }
    const int16_t background = find8514Background(count, info.palette);
    if (s.displayOffset == 0) {
      init8514(s.res8514, background);
    } else {
      request8514Dac();  // the screen stays as the earlier run left it
    }
    load8514Palette(0, count, info.palette);
  }
  displayActive = true;
  fetchBandCleanup = restoreDisplay;
}

void outputPass(const FormatModule* out, const std::string& outputName) {
  ConversionSettings& s = conversionSettings;
  ImageInfo& info = imageInfo;
  if (out != nullptr) {
    if (out->setWriteOption != nullptr) out->setWriteOption(s.*(out->writeOption));
    int16_t count = s.coloursWanted;
    if (!out->countIsColoursWanted && s.outputIsTrueColour) count = 0;
    // The writer makes the file the output becomes: for a file a temporary beside it, or the
    // output itself; for standard output the stream itself, or a copy for a writer that seeks.
    // Standard output is not a file of the run's making: nothing of it is ever removed.
    const bool toStandardOutput = writesStandardOutput(outputName);
    const std::string writtenName = toStandardOutput ? writerFileName(outputName, *out) : beginOutputFile(outputName);
    const int16_t made = out->writeHeader(info.width, info.height, count, writtenName.c_str(), info.palette);
    if (!toStandardOutput) outputHeaderDone(made != 0);
    // Some writers fail to create their file without latching a message; a run that writes
    // nothing must not end as a success, so that failure is latched here and reported by the
    // first band fetch.
    if (made == 0 && errorFlag == 0) {
      setErrorFormat("Can't create output file %s\n", shownFileName(outputName));
    }
  }
  if (s.doDither && s.needQuantize && !allocDitherRows(info.width)) {
    refuse("Not enough memory to malloc dither error buffers\n");
  }

  if (s.displayImage) setUpDisplay();
  if (!s.displayImage) std::fputs("Saving image", stderr);
  const bool expand = !s.inputIsTrueColour && s.outputIsTrueColour;
  const bool dither = s.doDither && s.needQuantize;
  for (uint32_t top = 0; top < info.height; top += BAND_ROWS) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(BAND_ROWS, info.height - top));
    fetchBand(n, expand, s.needQuantize, dither);
    if (s.displayImage && s.vgaDisplay) {
      putVgaBand(static_cast<uint16_t>(top), n, info.width, info.height,
                 static_cast<uint16_t>(s.displayOffset), singleArray.data());
    }
    if (s.displayImage && s.res8514 != 0) {
      put8514Band(info.width, n, s.displayOffset, static_cast<uint16_t>(top), singleArray.data());
    }
    if (out != nullptr) {
      bool triple = s.outputIsTrueColour;
      if (out->writeBuffer == BandBuffer::Triple) triple = true;
      if (out->writeBuffer == BandBuffer::Single) triple = false;
      outputBandWritten();
      if (out->writesRowByRow) {
        for (uint16_t r = 0; r < n; ++r) {
          out->writeBand(info.width, 1, info.width,
                         singleArray.data() + static_cast<size_t>(r) * info.width);
        }
      } else {
        out->writeBand(info.width, n, info.width, triple ? tripleArray.data() : singleArray.data());
      }
    }
    if (s.displayImage && keyPressed() != 0) break;
    if (!s.displayImage) std::fputc('.', stderr);
  }
  if (!s.displayImage) std::fputc('\n', stderr);
}

// Start-up: the pseudo-random generator seeded from the clock, the error stream unbuffered,
// the signal handlers, the command line.
void startUp(int argc, const char* const* argv) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int i = 0; i < 5; ++i) (void)std::rand();
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  installTemporaryFileSignalHandlers();
  parseCommandLine(argc, argv);
}

// A name ending in '/' names a directory: it is refused, not given an extension.
bool namesDirectory(const std::string& name) { return !name.empty() && name.back() == '/'; }

// An output name without extension gets the output format's default one.
void completeOutputName(Run& run, const FormatModule* out) {
  if (out == nullptr || hasExtension(run.outputName) || namesDirectory(run.outputName) ||
      writesStandardOutput(run.outputName) || isSpecialFile(run.outputName)) {
    return;
  }
  run.outputName += out->extensions[0];
  if (run.outputName.size() > NAME_SLOT_CHARS) {
    refuse("File name too long (at most 79 characters): %s\n", run.outputName.c_str());
  }
}

// The formats must be built, and the output must be neither the input, nor an existing file
// without -o, nor a directory.
void checkFormatsAndNames(const Run& run, const FormatModule& in, const FormatModule* out) {
  const ConversionSettings& s = conversionSettings;
  if (in.readHeader == nullptr) refuse("%s files cannot be read by this build\n", in.name);
  if (out != nullptr && out->writeHeader == nullptr) {
    refuse("%s files cannot be written by this build\n", out->name);
  }
  if (s.displayOffset == 0) printReadingAndWriting(run, in, out);
  if (out == nullptr) return;
  if (writesStandardOutput(run.outputName)) return checkStandardOutputIsNotInput(run.inputName);
  if (run.outputName == run.shownInputName || sameFile(run.outputName, run.shownInputName) ||
      sameFile(run.outputName, run.inputName)) {
    printMessage(Message::SameNames);
    endRun(EXIT_REFUSED);
  }
  if (!s.overwriteOutput && fileExists(run.outputName)) {
    printMessage(Message::Exists, run.outputName.c_str());
    endRun(EXIT_REFUSED);
  }
  if (namesDirectory(run.outputName) || isDirectory(run.outputName)) {
    refuse("Can't write %s: it is a directory\n", run.outputName.c_str());
  }
}

// -x: the statistics of the header, then the end of the run.
[[noreturn]] void answerStatistics(const Run& run, const FormatModule& in) {
  const ImageInfo& info = imageInfo;
  // A header the reader refused describes nothing: say why instead of printing its fields.
  if (errorFlag != 0) {
    in.closeReader();
    std::fputs(errorText, stderr);
    endRun(EXIT_REFUSED);
  }
  std::printf("File Name: %s\n", shownFileName(run.inputName));
  std::printf("  Width x Height:  %d x %d\n", info.width, info.height);
  if (info.numColours <= 0) {
    std::printf("  Number of Colours: True Colour\n");
  } else {
    std::printf("  Number of Colours: %d\n", info.numColours);
  }
  in.closeReader();
  endRun(0);
}

void readInputHeader(const Run& run, const FormatModule& in) {
  ImageInfo& info = imageInfo;
  in.readHeader(run.inputName.c_str(), info.width, info.height, info.numColours, info.palette);
  printReaderWarnings();
  conversionSettings.inputIsTrueColour = info.numColours <= 0;
  if (conversionSettings.showStats) answerStatistics(run, in);
  if (info.width > MAX_IMAGE_WIDTH) {
    in.closeReader();
    refuseNumber("Error:  image width must be less than %d\n", MAX_IMAGE_WIDTH);
  }
}

// The decisions, then the uniform palette when it is used, and the band buffers.
void prepareColours(Run& run, const FormatModule& in) {
  ConversionSettings& s = conversionSettings;
  ImageInfo& info = imageInfo;
  decide();
  bandReader = in.readBand;
  expansionPalette = nullptr;
  run.sourcePalette = info.palette;
  if (s.useUniformPalette) {
    // The uniform palette replaces the input's: a palette image keeps its own colours for
    // expansion and, when the output is a palette image, is mapped onto the uniform palette.
    if (!s.inputIsTrueColour) {
      expansionPalette = &run.sourcePalette;
      if (!s.outputIsTrueColour) s.needQuantize = true;
    }
    fillUniformPalette(info.palette);
    s.coloursWanted = makeUniformBackwardTable(7, 9, 4);
  }
  allocateBandBuffers(info.width);
}

// Closes reader and writer (a failure there still ends the run as one), frees the tables and
// buffers, and waits for a key unless the picture is to stay up.
void finish(const FormatModule* out) {
  const ConversionSettings& s = conversionSettings;
  formatModule(s.inputFileType)->closeReader();
  if (out != nullptr) out->closeWriter();
  stopIfLatched();
  if (out != nullptr) commitOutputFile();
  deliverStandardOutput();
  if (s.needQuantize || s.useUniformPalette) freeBackwardTable();
  if (s.doDither && s.needQuantize) freeDitherRows();
  freeBandBuffers();
  if (s.displayImage && !commandLine.noWait) {
    waitForKey();
    restoreDisplay();
  } else if (s.displayImage && s.vgaDisplay) {
    selectFirstBank();  // the picture stays up for a later run to find the card as it was
  }
  printReaderWarnings();
}

int run(int argc, const char* const* argv) {
  startUp(argc, argv);
  Run run;
  run.inputName = readableInput(commandLine.names[0]);
  run.outputName = commandLine.names[1];

  unwrapIfMacBinary(run);
  identify(run);
  const FormatModule& in = *formatModule(conversionSettings.inputFileType);
  const FormatModule* out = formatModule(conversionSettings.outputFileType);
  completeOutputName(run, out);
  checkFormatsAndNames(run, in, out);
  readInputHeader(run, in);

  prepareColours(run, in);
  if (conversionSettings.needQuantize && !conversionSettings.useUniformPalette) quantizationPass(run);
  outputPass(out, run.outputName);
  finish(out);
  return 0;
}

}  // namespace

void fillUniformPalette(Palette& palette) {
  size_t index = 0;
  for (int ri = 0; ri < 7; ++ri) {
    for (int gi = 0; gi < 9; ++gi) {
      for (int bi = 0; bi < 4; ++bi) {
        palette[index++] = {static_cast<uint8_t>(ri * 255 / 6), static_cast<uint8_t>(gi * 255 / 8),
                            static_cast<uint8_t>(85 * bi)};
      }
    }
  }
  for (; index < palette.size(); ++index) palette[index] = {0, 0, 0};
}

int chromavMain(int argc, const char* const* argv) {
  int status = 0;
  try {
    status = run(argc, argv);
  } catch (const RunEnded& ended) {
    status = ended.status;
  }
  if (status != 0) abandonOutputFile();
  std::fflush(stdout);
  removeTemporaryFiles();
  return status;
}
