// The whole conversion in process: a fuzzed input file converted to one output format, so that
// the readers, the colour stage and the writers all see hostile images. The first byte chooses
// the output format and the options; the rest is the input file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/formattable.h"
#include "driver/pipeline.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Options naming each output format, in the order of the first byte's low bits.
const char* const kOutputs[] = {"-r", "-g", "-j", "-t", "-a", "-i", "-s", "-p", "-m"};
const FileType kOutputTypes[] = {FT_RAW, FT_GIF, FT_JPEG, FT_TIFF, FT_TARGA, FT_ILBM, FT_SUN, FT_PCX, FT_PICT};

// A directory private to this process, removed with its contents when the process ends normally.
struct WorkDirectory {
  std::string path;
  WorkDirectory() {
    char pattern[] = "/tmp/chromav-convert-fuzz-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~WorkDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::string workDirectory() {
  static WorkDirectory dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string dir = workDirectory();
  if (dir.empty() || ::chdir(dir.c_str()) != 0) return 0;
  const uint8_t choice = data[0];
  const size_t output = (choice & 0x0F) % 9;
  if (formatModule(kOutputTypes[output])->writeHeader == nullptr) return 0;

  fuzzsupport::resetRun();
  std::FILE* f = std::fopen("in.bin", "wb");
  if (f == nullptr) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  std::vector<const char*> args = {"chromav", "-o", "-z1", kOutputs[output]};
  if (choice & 0x10) args.push_back("-d");
  if (choice & 0x20) args.push_back("-u");
  if (choice & 0x40) args.push_back("-8");
  if (choice & 0x80) args.push_back("-c7");
  args.push_back("in.bin");
  args.push_back("out.img");
  (void)chromavMain(static_cast<int>(args.size()), args.data());
  std::remove("out.img");
  return 0;
}
