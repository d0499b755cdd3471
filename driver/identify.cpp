/*
 * Recognises a file by running the formats' signature tests in rank order, the first to accept
 * winning, and hands back the name that matched through the caller's string.
 */
#include "driver/identify.h"

#include <cstdio>

#include "driver/cmdline.h"
#include "driver/formattable.h"
#include "image/runend.h"

int16_t checkAndFix(int fileType, std::string& fileName) {
  const FormatModule* module = formatModule(fileType);
  if (module == nullptr) {
    std::fprintf(stderr, "checkAndFix:  illegal fileType (%d)\n", fileType);
    endRun(EXIT_REFUSED);
  }
  if (module->identify(fileName.c_str()) != 0) return 1;
  if (hasExtension(fileName)) return 0;
  for (const char* extension : module->extensions) {
    if (extension == nullptr) break;
    std::string completed = fileName + extension;
    // Skips only this one, since a shorter extension may still fit.
    if (completed.size() > NAME_SLOT_CHARS) continue;
    if (module->identify(completed.c_str()) != 0) {
      fileName = std::move(completed);
      return 1;
    }
  }
  return 0;
}

FileType identifyInput(std::string& fileName) {
  for (const FormatModule* module : identificationOrder()) {
    // One format's extensions are all tried before the next format sees the bare name.
    if (checkAndFix(module->type, fileName) != 0) return module->type;
  }
  return FT_NONE;
}
