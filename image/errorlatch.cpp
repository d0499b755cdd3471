/*
 * Keeps the first failure message in a fixed process-wide buffer: while the flag is set, both
 * setters leave the text alone, and a message beyond 199 characters is cut to fit.
 */
#include "image/errorlatch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

void resetErrorLatch() {
  errorFlag = 0;
  errorText[0] = '\0';
}
