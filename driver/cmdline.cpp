#include "driver/cmdline.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "display/platform/keyboard.h"
#include "image/runend.h"

CommandLine commandLine;

namespace {

constexpr const char* kVersion = "1.1";
constexpr const char* kUsage =
    "usage:  chromav [-h28acdgijmopstuvwxz?] inFile [outFile] (-h for help)\n";

constexpr const char* kHelpLines[] = {
    "        -h:  display this message\n",
    "\n",
    "        -a:  convert to TARGA file\n",
    "        -g:  convert to GIF file\n",
    "        -i:  convert to ILBM file\n",
    "        -j[1..99]:  convert to JPEG file, optional quality (default==32)\n",
    "        -m:  convert to Macintosh PICT file\n",
    "        -p:  convert to PCX file\n",
    "        -r:  convert to KVX Raw file\n",
    "        -s:  convert to Sun RASter File\n",
    "        -t[compressionType]:  convert to TIFF file, optional compression\n",
    "\n",
    "        -8:  write out paletted file (up to 8 bits)\n",
    "        -24: write out true colour file\n",
    "        -c[2..256]: specify palette size\n",
    "        -d:  do not dither image\n",
    "        -o:  overwrite existing file\n",
    "        -u:  use uniform palette\n",
    "        -x:  display image stats\n",
    "\n",
    "        -v:  display file\n",
    "        -v[640,1024,1280]: specify horizontal resolution [8514A]\n",
    "        -w:  do not wait for keypress after image is displayed\n",
    "        -z[n]:  offset display n pixels to the right\n",
    "\n",
    "        -?:  display about information\n",
};

constexpr const char* kAbout =
    "Chromavelline converts one raster image per run between GIF87a, baseline JPEG, TIFF,\n"
    "KVX Raw, TARGA, ILBM, Sun raster, PCX and Macintosh PICT files (MacBinary-wrapped\n"
    "inputs too), reducing true colour to a palette by median cut or a uniform palette,\n"
    "with or without Floyd-Steinberg dithering. It can also print an image's statistics\n"
    "(-x) or show it on the screen (-v). Pixels move in bands of 8 rows, so memory stays\n"
    "small whatever the size of the image; rows may be up to 2720 pixels wide.\n";

// Option letters that only set a flag.
struct Flags {
  bool a = false, d = false, g = false, i = false, j = false, m = false, o = false, p = false,
       r = false, s = false, t = false, u = false, v = false, x = false, eight = false,
       twentyFour = false;
};

struct Scan {
  Flags flags;
  int16_t paletteSize = 0;
  int16_t jpegQuality = 32;
  int16_t tiffCompression = 1;
  int16_t requestedRes = 0;
  int16_t displayOffset = 0;
  bool illegal = false;
  bool nameTooLong = false;
  bool tooManyNames = false;
  std::string badName;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(const char* text) {
  std::fputs(text, stderr);
  endRun(EXIT_REFUSED);
}

// An argument is an option group when it begins with '-', or with '/' unless it reads as a path:
// a name with a second '/' (`/home/me/photo.tga`, `/dev/null`) or one naming an existing file
// (`/photo.tga` in the root directory). So `/g` and `/gd` stay options.
bool isOptionGroup(const char* arg) {
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  if (std::strchr(arg + 1, '/') != nullptr) return false;
  struct stat st {};
  return ::stat(arg, &st) != 0;
}

void addName(Scan& scan, const char* name) {
  std::string text(name);
  if (commandLine.nameCount >= 3) {
    scan.tooManyNames = true;
    return;
  }
  if (text.size() > NAME_SLOT_CHARS && !scan.nameTooLong) {
    scan.nameTooLong = true;
    scan.badName = text;
  }
  commandLine.names[static_cast<size_t>(commandLine.nameCount++)] = std::move(text);
}

}  // namespace

int16_t convertOptionNumber(const char* text, size_t& consumed) {
  size_t i = 0;
  while (text[i] == ' ' || text[i] == '\t') ++i;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  while (isDigit(text[i])) {
    value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    ++i;
  }
  if (negative) value = (0x10000 - value) & 0xFFFF;
  consumed = i;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

void truncateAtChar(std::string& text, char c) {
  const size_t at = text.find(c);
  if (at != std::string::npos) text.erase(at);
}

size_t extensionStart(const std::string& name) {
  const size_t slash = name.rfind('/');
  size_t i = slash == std::string::npos ? 0 : slash + 1;
  while (i < name.size() && name[i] == '.') ++i;
  return name.find('.', i);
}

bool hasExtension(const std::string& name) { return extensionStart(name) != std::string::npos; }

void cutExtension(std::string& name) {
  const size_t at = extensionStart(name);
  if (at != std::string::npos) name.erase(at);
}

void printMessage(Message message, const char* text) {
  switch (message) {
    case Message::Banner:
      std::fprintf(stderr, "Chromavelline (v%s)\n", kVersion);
      break;
    case Message::Usage:
      std::fputs(kUsage, stderr);
      break;
    case Message::IllegalOption:
      std::fputs("illegal option:  type \"chromav -h\" for help\n", stderr);
      break;
    case Message::Help:
      std::fputs(kUsage, stderr);
      for (const char* line : kHelpLines) std::fputs(line, stderr);
      break;
    case Message::About:
      std::fputs(kAbout, stderr);
      break;
    case Message::IllegalCombination:
      std::fputs("Illegal combination of options (use -h for help)\n", stderr);
      break;
    case Message::SameNames:
      std::fputs("Input and output file names must be different\n", stderr);
      break;
    case Message::CannotIdentify:
      std::fprintf(stderr, "Can't identify file %s as a jpeg, gif, tiff, pcx, ilbm, targa, raw,\n",
                   text);
      std::fputs("sun raster, pict, or macbinary file\n", stderr);
      break;
    case Message::Exists:
      std::fprintf(stderr, "File %s already exists.  Re-run with -o to ovewrite.\n", text);
      break;
    case Message::EightIgnored:
      std::fputs("Option -8 ignored\n", stderr);
      break;
    case Message::EightAssumed:
      std::fputs("Option -8 assumed\n", stderr);
      break;
    case Message::DoesNotExist:
      std::fprintf(stderr, "File %s does not exist\n", text);
      break;
    case Message::MacBinary:
      std::fprintf(stderr, "MacBinary file identified, opening temporary file: %s\n", text);
      break;
    case Message::SpoolFile:
      std::fprintf(stderr, "Opening temporary RAW file %s\n", text);
      break;
    case Message::TwentyFourIgnored:
      std::fputs("Option -24 ignored\n", stderr);
      break;
    case Message::TwentyFourAssumed:
      std::fputs("Option -24 assumed\n", stderr);
      break;
    case Message::ResolutionValues:
      std::fputs("Only options allowed after -v are 640, 1024, or 1280\n", stderr);
      break;
    case Message::ResolutionTooLarge:
      std::fputs("Desired resolution is larger than available\n", stderr);
      break;
    case Message::NoOutput:
      std::fputs("You must specify output file type or -v to view the file.  -h for more help\n",
                 stderr);
      break;
  }
}

void parseCommandLine(int argc, const char* const* argv) {
  commandLine = CommandLine{};
  Scan scan;
  Flags& f = scan.flags;

  for (int argi = 1; argi < argc && !scan.illegal; ++argi) {
    const char* arg = argv[argi];
    if (!isOptionGroup(arg)) {
      addName(scan, arg);
      continue;
    }
    // An option group. `p` walks its letters; a number taken from the next argument moves `p`
    // into that argument, behind the digits.
    const char* p = arg + 1;
    // Takes the number for -j or -t: digits right behind the letter, else a next argument that
    // begins with a digit, else the default.
    auto optionalNumber = [&](int16_t fallback) -> int16_t {
      size_t used = 0;
      if (isDigit(*p)) {
        const int16_t value = convertOptionNumber(p, used);
        p += used;
        return value;
      }
      if (argi + 1 < argc && isDigit(argv[argi + 1][0])) {
        const char* next = argv[++argi];
        const int16_t value = convertOptionNumber(next, used);
        p = next + used;
        return value;
      }
      return fallback;
    };
    while (*p != '\0') {
      const char letter = *p++;
      size_t used = 0;
      switch (letter) {
        case 'h':
          printMessage(Message::Banner);
          printMessage(Message::Help);
          endRun(0);
        case '?':
          printMessage(Message::Banner);
          printMessage(Message::About);
          endRun(0);
        case '2':
          f.twentyFour = true;
          if (*p == '4') ++p;
          break;
        case '8': f.eight = true; break;
        case 'a': f.a = true; break;
        case 'b': break;
        case 'c':
          if (isDigit(*p)) {
            scan.paletteSize = convertOptionNumber(p, used);
            p += used;
          } else if (argi + 1 < argc) {
            const char* next = argv[++argi];
            scan.paletteSize = convertOptionNumber(next, used);
            p = next + used;
          } else {
            scan.paletteSize = 0;
          }
          if (scan.paletteSize == 0) scan.illegal = true;
          break;
        case 'd': f.d = true; break;
        case 'g': f.g = true; break;
        case 'i': f.i = true; break;
        case 'j':
          f.j = true;
          scan.jpegQuality = optionalNumber(32);
          // A quality that is 0, or negative once taken to 16 bits, cannot be used.
          if (scan.jpegQuality <= 0) scan.illegal = true;
          break;
        case 'm': f.m = true; break;
        case 'o': f.o = true; break;
        case 'p': f.p = true; break;
        case 'r': f.r = true; break;
        case 's': f.s = true; break;
        case 't':
          f.t = true;
          scan.tiffCompression = optionalNumber(1);
          break;
        case 'u': f.u = true; break;
        case 'v':
          f.v = true;
          if (*p == '1' || *p == '6') {
            scan.requestedRes = convertOptionNumber(p, used);
            p += used;
          }
          break;
        case 'w': commandLine.noWait = true; break;
        case 'x': f.x = true; break;
        case 'z':
          scan.displayOffset = convertOptionNumber(p, used);
          p += used;
          break;
        default:
          // The rest of the group is still read; no further argument is examined.
          scan.illegal = true;
          break;
      }
    }
  }

  // Checks, in their order.
  if (scan.displayOffset == 0) printMessage(Message::Banner);
  if (argc <= 1) {
    printMessage(Message::Usage);
    endRun(0);
  }
  if (scan.illegal) {
    printMessage(Message::IllegalOption);
    endRun(0);
  }
  if (commandLine.nameCount == 0) {
    printMessage(Message::Usage);
    endRun(0);
  }
  // A name that does not fit its slot, or a fourth name, is never cut into another file name.
  if (scan.nameTooLong) {
    std::fprintf(stderr, "File name too long (at most %zu characters): %s\n", NAME_SLOT_CHARS,
                 scan.badName.c_str());
    endRun(EXIT_REFUSED);
  }
  if (scan.tooManyNames) refuse("Too many file names: give inFile and at most one outFile\n");
  if ((f.g ? 1 : 0) + (f.j ? 1 : 0) + (f.t ? 1 : 0) >= 2) {
    printMessage(Message::IllegalCombination);
    endRun(EXIT_REFUSED);
  }
  if (scan.requestedRes != 0 && scan.requestedRes != 640 && scan.requestedRes != 1024 &&
      scan.requestedRes != 1280) {
    printMessage(Message::ResolutionValues);
    endRun(EXIT_REFUSED);
  }
  // The palette holds at most 256 entries.
  if (scan.paletteSize < 1 || scan.paletteSize > 256) {
    if (scan.paletteSize != 0) refuse("Palette size must be between 1 and 256 (-c)\n");
  }

  ConversionSettings& s = conversionSettings;
  s = ConversionSettings{};
  s.doDither = !f.d;
  s.showStats = f.x;
  s.useUniformPalette = f.u;
  s.overwriteOutput = f.o;
  if (f.eight) {
    s.want8Bit = true;
    s.depthGiven = true;
  }
  if (f.twentyFour) {
    s.want8Bit = false;
    s.depthGiven = true;
  }
  s.paletteSize = scan.paletteSize;
  s.jpegQuality = scan.jpegQuality;
  s.tiffCompression = scan.tiffCompression;
  s.requestedRes = scan.requestedRes;
  s.displayOffset = scan.displayOffset;

  auto& names = commandLine.names;
  if (commandLine.nameCount == 1) {
    names[1] = names[0];
    names[2] = names[0];
    // Cut at the file's own extension: a '.' in a directory part (`../v1.2/x.tga`) stays.
    cutExtension(names[1]);
    cutExtension(names[2]);
  }

  s.outputFileType = FT_NONE;
  if (f.j) s.outputFileType = FT_JPEG;
  if (f.g) s.outputFileType = FT_GIF;
  if (f.r) s.outputFileType = FT_RAW;
  if (f.s) s.outputFileType = FT_SUN;
  if (f.t) s.outputFileType = FT_TIFF;
  if (f.a) s.outputFileType = FT_TARGA;
  if (f.i) s.outputFileType = FT_ILBM;
  if (f.p) s.outputFileType = FT_PCX;
  if (f.m) s.outputFileType = FT_PICT;

  s.displayImage = f.v;

  if (s.outputFileType == FT_NONE && !f.v && !f.x) {
    printMessage(Message::NoOutput);
    endRun(EXIT_REFUSED);
  }
}

int16_t keyPressed() { return pollKey() ? 1 : 0; }
