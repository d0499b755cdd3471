// Identification and MacBinary detection on hostile bytes: every signature test, the MacBinary
// header test, and the unwrapping copy.
#include <cstdint>

#include "driver/formattable.h"
#include "driver/identify.h"
#include "driver/tempfile.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::resetRun();
  const std::string& name = fuzzsupport::writeInput(data, size, ".in");
  for (const FormatModule* module : identificationOrder()) {
    std::string slot = name;
    (void)checkAndFix(module->type, slot);
  }
  if (isMacBinary(name.c_str()) != 0) {
    const std::string& copy = fuzzsupport::writeInput(nullptr, 0, ".copy");
    if (unwrapMacBinary(128, copy.c_str(), name.c_str()) != 0) {
      std::string slot = copy;
      (void)identifyInput(slot);
    }
  }
  return 0;
}
