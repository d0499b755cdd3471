#include "driver/cmdline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "display/platform/keyboard.h"
#include "driver/formattable.h"
#include "driver/standardstreams.h"
#include "image/runend.h"

CommandLine commandLine;

namespace {

constexpr const char* kVersion = "1.1";
constexpr const char* kUsage =
    "usage:  chromav [-h28acdgijmopstuvwxz?] inFile [outFile] (-h for help)\n";

// The help text around the formats' own lines, which come from the format table in the order of
// their letters.
constexpr const char* kHelpHead[] = {
    "        -h:  display this message\n",
    "\n",
};
constexpr const char* kHelpTail[] = {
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

// What the scan of the arguments found.
struct Scan {
  // By the format's place in the table: its option letter was given, and the number that came
  // with it.
  std::vector<bool> formatGiven = std::vector<bool>(formatModules().size(), false);
  std::vector<int16_t> writeOption = std::vector<int16_t>(formatModules().size(), 0);
  bool d = false, o = false, u = false, v = false, x = false, eight = false, twentyFour = false;
  int16_t paletteSize = 0;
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
// (`/photo.tga` in the root directory). So `/g` and `/gd` stay options. A lone '-' is a name:
// standard input or output.
bool isOptionGroup(const char* arg) {
  if (isStandardStreamName(arg)) return false;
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

// The arguments as the scan walks them: the letters of the current option group, and the
// arguments a number may be taken from.
struct ArgumentCursor {
  int argc;
  const char* const* argv;
  int argi;       // the argument being read
  const char* p;  // the next letter of the group; a number taken from the next argument moves it
                  // into that argument, behind the digits

  // Digits right behind the letter, else the next argument when it begins with a digit, else
  // the fallback (-j, -t).
  int16_t optionalNumber(int16_t fallback) {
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
  }
  // Digits right behind the letter, else the next argument whatever it holds, else 0 (-c).
  int16_t numberOrNextArgument() {
    size_t used = 0;
    if (isDigit(*p)) {
      const int16_t value = convertOptionNumber(p, used);
      p += used;
      return value;
    }
    if (argi + 1 < argc) {
      const char* next = argv[++argi];
      const int16_t value = convertOptionNumber(next, used);
      p = next + used;
      return value;
    }
    return 0;
  }
  // The number right behind the letter, none giving 0 (-z).
  int16_t attachedNumber() {
    size_t used = 0;
    const int16_t value = convertOptionNumber(p, used);
    p += used;
    return value;
  }
};

// The option letters that are not formats, each with what it does to the scan.
struct OptionLetter {
  char letter;
  void (*apply)(Scan& scan, ArgumentCursor& at);
};
const OptionLetter kOptionLetters[] = {
    {'h', [](Scan&, ArgumentCursor&) {
       printMessage(Message::Banner);
       printMessage(Message::Help);
       endRun(0);
     }},
    {'?', [](Scan&, ArgumentCursor&) {
       printMessage(Message::Banner);
       printMessage(Message::About);
       endRun(0);
     }},
    {'2', [](Scan& scan, ArgumentCursor& at) {
       scan.twentyFour = true;
       if (*at.p == '4') ++at.p;
     }},
    {'8', [](Scan& scan, ArgumentCursor&) { scan.eight = true; }},
    {'b', [](Scan&, ArgumentCursor&) {}},
    {'c', [](Scan& scan, ArgumentCursor& at) {
       scan.paletteSize = at.numberOrNextArgument();
       if (scan.paletteSize == 0) scan.illegal = true;
     }},
    {'d', [](Scan& scan, ArgumentCursor&) { scan.d = true; }},
    {'o', [](Scan& scan, ArgumentCursor&) { scan.o = true; }},
    {'u', [](Scan& scan, ArgumentCursor&) { scan.u = true; }},
    {'v', [](Scan& scan, ArgumentCursor& at) {
       scan.v = true;
       if (*at.p == '1' || *at.p == '6') scan.requestedRes = at.attachedNumber();
     }},
    {'w', [](Scan&, ArgumentCursor&) { commandLine.noWait = true; }},
    {'x', [](Scan& scan, ArgumentCursor&) { scan.x = true; }},
    {'z', [](Scan& scan, ArgumentCursor& at) { scan.displayOffset = at.attachedNumber(); }},
};

// A format's letter selects it for writing, with the number its writer option takes.
void applyFormatLetter(const FormatModule& format, size_t place, Scan& scan, ArgumentCursor& at) {
  scan.formatGiven[place] = true;
  if (format.writeOption == nullptr) return;
  scan.writeOption[place] = at.optionalNumber(format.writeOptionDefault);
  // A quality that is 0, or negative once taken to 16 bits, cannot be used.
  if (format.writeOptionPositive && scan.writeOption[place] <= 0) scan.illegal = true;
}

// Reads one option letter; an unknown one makes the command line illegal.
void applyLetter(char letter, Scan& scan, ArgumentCursor& at) {
  for (const OptionLetter& option : kOptionLetters) {
    if (option.letter == letter) return option.apply(scan, at);
  }
  const auto formats = formatModules();
  for (size_t place = 0; place < formats.size(); ++place) {
    if (formats[place]->optionLetter == letter) return applyFormatLetter(*formats[place], place, scan, at);
  }
  scan.illegal = true;
}

// Takes the arguments in order: names into their slots, the letters of every option group. After
// an illegal letter the rest of its group is still read, but no further argument.
Scan scanArguments(int argc, const char* const* argv) {
  Scan scan;
  const auto formats = formatModules();
  for (size_t place = 0; place < formats.size(); ++place) scan.writeOption[place] = formats[place]->writeOptionDefault;
  for (int argi = 1; argi < argc && !scan.illegal; ++argi) {
    const char* arg = argv[argi];
    if (!isOptionGroup(arg)) {
      addName(scan, arg);
      continue;
    }
    ArgumentCursor at{argc, argv, argi, arg + 1};
    while (*at.p != '\0') applyLetter(*at.p++, scan, at);
    argi = at.argi;
  }
  return scan;
}

// The checks of the scan, in their order; each refusal ends the run.
void checkScan(const Scan& scan, int argc) {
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
  int exclusiveGiven = 0;
  const auto formats = formatModules();
  for (size_t place = 0; place < formats.size(); ++place) {
    if (formats[place]->exclusive && scan.formatGiven[place]) ++exclusiveGiven;
  }
  if (exclusiveGiven >= 2) {
    printMessage(Message::IllegalCombination);
    endRun(EXIT_REFUSED);
  }
  if (scan.requestedRes != 0 && scan.requestedRes != 640 && scan.requestedRes != 1024 &&
      scan.requestedRes != 1280) {
    printMessage(Message::ResolutionValues);
    endRun(EXIT_REFUSED);
  }
  // The palette holds at most 256 entries.
  if (scan.paletteSize < 0 || scan.paletteSize > 256) refuse("Palette size must be between 1 and 256 (-c)\n");
}

void applySettings(const Scan& scan) {
  ConversionSettings& s = conversionSettings;
  s = ConversionSettings{};
  s.doDither = !scan.d;
  s.showStats = scan.x;
  s.useUniformPalette = scan.u;
  s.overwriteOutput = scan.o;
  if (scan.eight) {
    s.want8Bit = true;
    s.depthGiven = true;
  }
  if (scan.twentyFour) {
    s.want8Bit = false;
    s.depthGiven = true;
  }
  s.paletteSize = scan.paletteSize;
  s.requestedRes = scan.requestedRes;
  s.displayOffset = scan.displayOffset;
  const auto formats = formatModules();
  for (size_t place = 0; place < formats.size(); ++place) {
    if (formats[place]->writeOption != nullptr) s.*(formats[place]->writeOption) = scan.writeOption[place];
  }
}

// With one name, the output is the input's name without its extension: cut at the file's own
// extension, so that a '.' in a directory part (`../v1.2/x.tga`) stays.
void completeNames() {
  auto& names = commandLine.names;
  if (commandLine.nameCount == 1) {
    names[1] = names[0];
    names[2] = names[0];
    cutExtension(names[1]);
    cutExtension(names[2]);
  }
}

// Of the format letters given, the one of highest precedence; FT_NONE when none was given.
FileType chosenOutput(const Scan& scan) {
  const FormatModule* chosen = nullptr;
  const auto formats = formatModules();
  for (size_t place = 0; place < formats.size(); ++place) {
    if (!scan.formatGiven[place]) continue;
    if (chosen == nullptr || formats[place]->precedence > chosen->precedence) chosen = formats[place];
  }
  return chosen != nullptr ? chosen->type : FT_NONE;
}

// The usage line, then the help lines, the formats' own in the order of their letters.
void printHelp() {
  std::fputs(kUsage, stderr);
  for (const char* line : kHelpHead) std::fputs(line, stderr);
  std::vector<const FormatModule*> formats(formatModules().begin(), formatModules().end());
  std::sort(formats.begin(), formats.end(),
            [](const FormatModule* a, const FormatModule* b) { return a->optionLetter < b->optionLetter; });
  for (const FormatModule* format : formats) std::fputs(format->helpLine, stderr);
  for (const char* line : kHelpTail) std::fputs(line, stderr);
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

namespace {

// The texts of the messages, indexed by Message; a row that takes the message's text formats it
// into its "%s". The banner and the help are built when printed and have no text here.
struct MessageText {
  const char* text;
  bool takesText;
};
constexpr MessageText kMessageTexts[] = {
    /* Banner */ {nullptr, false},
    /* Usage */ {kUsage, false},
    /* IllegalOption */ {"illegal option:  type \"chromav -h\" for help\n", false},
    /* Help */ {nullptr, false},
    /* About */ {kAbout, false},
    /* IllegalCombination */ {"Illegal combination of options (use -h for help)\n", false},
    /* SameNames */ {"Input and output file names must be different\n", false},
    /* CannotIdentify */
    {"Can't identify file %s as a jpeg, gif, tiff, pcx, ilbm, targa, raw,\nsun raster, pict, or macbinary file\n",
     true},
    /* Exists */ {"File %s already exists.  Re-run with -o to ovewrite.\n", true},
    /* EightIgnored */ {"Option -8 ignored\n", false},
    /* EightAssumed */ {"Option -8 assumed\n", false},
    /* DoesNotExist */ {"File %s does not exist\n", true},
    /* MacBinary */ {"MacBinary file identified, opening temporary file: %s\n", true},
    /* SpoolFile */ {"Opening temporary RAW file %s\n", true},
    /* TwentyFourIgnored */ {"Option -24 ignored\n", false},
    /* TwentyFourAssumed */ {"Option -24 assumed\n", false},
    /* ResolutionValues */ {"Only options allowed after -v are 640, 1024, or 1280\n", false},
    /* ResolutionTooLarge */ {"Desired resolution is larger than available\n", false},
    /* NoOutput */ {"You must specify output file type or -v to view the file.  -h for more help\n", false},
};
static_assert(std::size(kMessageTexts) == static_cast<size_t>(Message::NoOutput) + 1,
              "one text for every message");

}  // namespace

void printMessage(Message message, const char* text) {
  if (message == Message::Banner) {
    std::fprintf(stderr, "Chromavelline (v%s)\n", kVersion);
    return;
  }
  if (message == Message::Help) {
    printHelp();
    return;
  }
  const MessageText& m = kMessageTexts[static_cast<size_t>(message)];
  if (m.takesText) {
    std::fprintf(stderr, m.text, text);
  } else {
    std::fputs(m.text, stderr);
  }
}

void parseCommandLine(int argc, const char* const* argv) {
  commandLine = CommandLine{};
  const Scan scan = scanArguments(argc, argv);
  checkScan(scan, argc);
  applySettings(scan);
  completeNames();
  conversionSettings.outputFileType = chosenOutput(scan);
  conversionSettings.displayImage = scan.v;
  if (conversionSettings.outputFileType == FT_NONE && !scan.v && !scan.x) {
    printMessage(Message::NoOutput);
    endRun(EXIT_REFUSED);
  }
  checkStandardStreamOptions(commandLine.names[1], commandLine.nameCount, scan.x,
                             conversionSettings.outputFileType);
}

int16_t keyPressed() { return pollKey() ? 1 : 0; }
