#include "fuzz/fuzzsupport.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "image/errorlatch.h"
#include "image/imageinfo.h"

namespace fuzzsupport {

namespace {

// The input files of this process, removed when it ends.
struct InputFiles {
  std::map<std::string, std::string> names;
  ~InputFiles() {
    for (const auto& entry : names) std::remove(entry.second.c_str());
  }
};

}  // namespace

const std::string& writeInput(const uint8_t* data, size_t size, const char* suffix) {
  static InputFiles files;
  std::map<std::string, std::string>& names = files.names;
  std::string& name = names[suffix];
  if (name.empty()) name = "/tmp/chromav-fuzz-" + std::to_string(::getpid()) + suffix;
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f != nullptr) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return name;
}

void resetRun() {
  resetErrorLatch();
  imageInfo = ImageInfo{};
  conversionSettings = ConversionSettings{};
}

}  // namespace fuzzsupport
