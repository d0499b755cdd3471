#include "driver/standardstreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "driver/cmdline.h"
#include "driver/tempfile.h"
#include "image/byteorder.h"
#include "image/runend.h"

namespace {

constexpr const char* kStandardInput = "standard input";
constexpr const char* kStandardOutput = "standard output";
// What the readers open for a regular file on standard input.
constexpr const char* kStandardInputDevice = "/dev/stdin";
// Streams are copied in blocks of this size, so memory stays flat whatever their length.
constexpr size_t kCopyBlockBytes = 64 * 1024;

// While the bands are written the progress line is open; once they are, it has ended.
constexpr const char* kBrokenPipe = "\nStandard output was closed before the end of the picture\n";
constexpr const char* kBrokenPipeAfterProgress = "Standard output was closed before the end of the picture\n";

struct StandardStreams {
  std::string inputStandIn;  // the file read for standard input or a copied stream
  std::string inputShown;    // what messages call it
  std::string outputCopy;    // the file of a seeking writer bound for standard output
};
StandardStreams streams;

[[noreturn]] void refuse(const char* format, const char* text = "") {
  std::fprintf(stderr, format, text);
  endRun(EXIT_REFUSED);
}

// A descriptor closed when it goes, unless it is one the process was given.
class Descriptor {
 public:
  explicit Descriptor(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~Descriptor() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether everything written reached the file.
  bool close() {
    const bool ok = !owned_ || fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
  bool owned_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isStream(const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode); }

// Reads up to `n` bytes; the count, 0 at the end, -1 on an error.
ssize_t readSome(int fd, uint8_t* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool writeAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, bytes, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the stream on `source` to its end into a fresh temporary file, block by block as it
// arrives, and makes that file the input.
std::string copyStream(int source, const std::string& shown) {
  std::string copy = makeTempName();
  if (copy.empty()) refuse("Can't seem to get a temporary file name\n");
  trackTemporaryFile(TempRole::StreamCopy, copy);
  Descriptor out(::open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (out.get() < 0) refuse("Can't open temporary file %s\n", copy.c_str());
  std::vector<uint8_t> block(kCopyBlockBytes);
  for (;;) {
    const ssize_t got = readSome(source, block.data(), block.size());
    if (got == 0) break;
    if (got < 0) refuse("Error reading %s\n", shown.c_str());
    if (!writeAll(out.get(), block.data(), static_cast<size_t>(got))) {
      refuse("Error writing temporary file (disk may be full)\n");
    }
  }
  if (!out.close()) refuse("Error writing temporary file (disk may be full)\n");
  streams.inputStandIn = copy;
  streams.inputShown = shown;
  return copy;
}

// Standard input: read where it is when it is a regular file at its start that /dev/stdin
// reaches, else copied from where it stands.
std::string standardInput() {
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) != 0) {
    printMessage(Message::DoesNotExist, kStandardInput);
    endRun(EXIT_REFUSED);
  }
  struct stat device {};
  if (S_ISREG(in.st_mode) && ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0 &&
      ::stat(kStandardInputDevice, &device) == 0 && sameFile(in, device)) {
    // Consumed as a copied stream is: a key is never read from the picture (-v).
    ::lseek(STDIN_FILENO, 0, SEEK_END);
    streams.inputStandIn = kStandardInputDevice;
    streams.inputShown = kStandardInput;
    return streams.inputStandIn;
  }
  return copyStream(STDIN_FILENO, kStandardInput);
}

}  // namespace

bool isStandardStreamName(const std::string& name) { return name == "-"; }

void checkStandardStreamOptions(const std::string& outputName, int nameCount, bool showStats,
                                FileType outputFileType) {
  if (!isStandardStreamName(outputName)) return;
  // A lone '-' as the only name and no output format: nothing is written, and -x only prints.
  if (nameCount < 2 && outputFileType == FT_NONE) return;
  if (showStats) {
    refuse("Option -x prints on standard output: it can't be given with - (standard output) as the output file\n");
  }
  // Checked before any file is opened: a file opened later would take the free descriptor and
  // receive the picture.
  if (outputFileType != FT_NONE && ::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    refuse("Can't write standard output: it is closed\n");
  }
}

std::string readableInput(const std::string& given) {
  if (isStandardStreamName(given)) return standardInput();
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0 || !isStream(st)) return given;
  // A pipe that is standard input (/dev/stdin) is read on its descriptor: a socket cannot be
  // opened by name.
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) == 0 && sameFile(in, st)) return copyStream(STDIN_FILENO, given);
  Descriptor source(::open(given.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return given;  // identification says what it is
  return copyStream(source.get(), given);
}

const char* shownFileName(const std::string& name) {
  if (!streams.inputStandIn.empty() && name == streams.inputStandIn) return streams.inputShown.c_str();
  if (isStandardStreamName(name) || (!streams.outputCopy.empty() && name == streams.outputCopy)) {
    return kStandardOutput;
  }
  return name.c_str();
}

bool writesStandardOutput(const std::string& outputName) { return isStandardStreamName(outputName); }

void checkStandardOutputIsNotInput(const std::string& inputName) {
  struct stat out {}, in {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
  if (::stat(inputName.c_str(), &in) == 0 && sameFile(in, out)) {
    printMessage(Message::SameNames);
    endRun(EXIT_REFUSED);
  }
}

std::string writerFileName(const std::string& outputName, const FormatModule& out) {
  if (!writesStandardOutput(outputName)) return outputName;
  endOnBrokenPipe(kBrokenPipe);
  if (!out.writerSeeks) return STANDARD_OUTPUT_NAME;
  streams.outputCopy = makeTempName();
  if (streams.outputCopy.empty()) refuse("Can't seem to get a temporary file name\n");
  trackTemporaryFile(TempRole::OutputCopy, streams.outputCopy);
  return streams.outputCopy;
}

void deliverStandardOutput() {
  if (streams.outputCopy.empty()) return;
  endOnBrokenPipe(kBrokenPipeAfterProgress);
  Descriptor in(::open(streams.outputCopy.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) refuse("Can't open temporary file %s\n", streams.outputCopy.c_str());
  std::vector<uint8_t> block(kCopyBlockBytes);
  for (;;) {
    const ssize_t got = readSome(in.get(), block.data(), block.size());
    if (got == 0) break;
    if (got < 0) refuse("Error reading temporary file %s\n", streams.outputCopy.c_str());
    if (!writeAll(STDOUT_FILENO, block.data(), static_cast<size_t>(got))) {
      // With SIGPIPE ignored by whoever started us the write says so itself.
      if (errno == EPIPE) refuse(kBrokenPipeAfterProgress);
      refuse("Error writing standard output (disk may be full)\n");
    }
  }
  in.close();
  forgetTemporaryFile(TempRole::OutputCopy);
}
