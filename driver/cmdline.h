// The command line `chromav [options] inFile [outFile]` and the driver's fixed messages.
//
// parseCommandLine scans the arguments (options introduced by '-' or '/', several letters per
// group, numbers attached to -c, -j, -t, -v and -z; an argument beginning with '/' is a file name
// instead when it holds a second '/' or names an existing file), makes the checks in their fixed
// order, fills `conversionSettings` and the name slots, and ends the run itself for help (-h),
// about (-?), usage and the option refusals. Every message goes to the standard error stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "image/imageinfo.h"

// A name slot holds at most this many characters (80 with the terminating NUL).
constexpr size_t NAME_SLOT_CHARS = 79;

struct CommandLine {
  // slot 1 input, slot 2 output, slot 3 accepted and not used afterwards
  std::array<std::string, 3> names;
  int nameCount = 0;
  bool noWait = false;  // -w
};
extern CommandLine commandLine;

enum class Message {
  Banner,
  Usage,
  IllegalOption,
  Help,
  About,
  IllegalCombination,
  SameNames,
  CannotIdentify,
  Exists,
  EightIgnored,
  EightAssumed,
  DoesNotExist,
  MacBinary,
  SpoolFile,
  TwentyFourIgnored,
  TwentyFourAssumed,
  ResolutionValues,
  ResolutionTooLarge,
  NoOutput,
};

void printMessage(Message message, const char* text = "");
void parseCommandLine(int argc, const char* const* argv);
// Cuts `text` at the first occurrence of `c`, if any.
void truncateAtChar(std::string& text, char c);
// Where a file name's extension begins: the first '.' of its last component that follows the
// component's leading dots (`my.photo.tga` at ".photo", `../v1.2/x.tga` at ".tga",
// `sub/.hidden` nowhere); npos when the name has no extension.
size_t extensionStart(const std::string& name);
bool hasExtension(const std::string& name);
// Cuts the name's extension off (`../photos/photo.tga` gives `../photos/photo`).
void cutExtension(std::string& name);
// The decimal conversion of option numbers: spaces and tabs, an optional sign, digits; only the
// low 16 bits are kept. `consumed` receives the number of characters read.
int16_t convertOptionNumber(const char* text, size_t& consumed);
// 1 when a key was waiting (it is read and discarded), else 0.
int16_t keyPressed();
