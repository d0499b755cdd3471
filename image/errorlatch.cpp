#include "image/errorlatch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

int16_t errorFlag = 0;
char errorText[ERROR_TEXT_SIZE] = {};

int16_t setError(const char* text) {
  if (errorFlag == 0) {
    std::snprintf(errorText, sizeof errorText, "%s", text);
    errorFlag = 1;
  }
  return 0;
}

int16_t setErrorFormat(const char* format, ...) {
  if (errorFlag == 0) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
  }
  errorFlag = 1;
  return 0;
}

namespace {

struct Warnings {
  std::vector<std::string> kept;  // every distinct text of the run, in the order first set
  size_t handedOut = 0;           // kept[0 .. handedOut - 1] were taken already
};
Warnings warnings;

}  // namespace

void setWarning(const char* text) {
  for (const std::string& k : warnings.kept) {
    if (k == text) return;
  }
  try {
    warnings.kept.emplace_back(text);
  } catch (const std::bad_alloc&) {
    // A warning that cannot be kept is lost; the picture is read all the same.
  }
}

std::vector<std::string> takeWarnings() {
  std::vector<std::string> fresh;
  try {
    fresh.assign(warnings.kept.begin() + static_cast<std::ptrdiff_t>(warnings.handedOut), warnings.kept.end());
  } catch (const std::bad_alloc&) {
    return {};
  }
  warnings.handedOut = warnings.kept.size();
  return fresh;
}

void resetErrorLatch() {
  errorFlag = 0;
  errorText[0] = '\0';
  std::vector<std::string>().swap(warnings.kept);
  warnings.handedOut = 0;
}
