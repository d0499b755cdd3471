#include "driver/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/cmdline.h"
#include "driver/outputfile.h"
#include "image/byteorder.h"
#include "image/bytesource.h"
#include "image/errorlatch.h"
#include "image/runend.h"

namespace {

constexpr size_t kCopyBufferSize = 32000;
constexpr int kPrefixAttempts = 100;

// Names kept in fixed arrays, one slot per role, so that the signal handler can remove them.
constexpr int kRoles = 4;
char trackedNames[kRoles][NAME_SLOT_CHARS + 1] = {};
volatile std::sig_atomic_t trackedInUse[kRoles] = {};

size_t slotOf(TempRole role) { return static_cast<size_t>(role); }

// What SIGPIPE prints before the run ends with status 255; none: the signal ends it.
const char* volatile brokenPipeMessage = nullptr;
volatile size_t brokenPipeMessageLength = 0;

std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMP");
  struct stat st {};
  if (tmp != nullptr && tmp[0] != '\0' && ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string dir(tmp);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return ".";
}

// Creates `path` if and only if no file of that name exists.
bool createExclusively(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Settles the output file and removes the temporary files, then ends the process by the signal
// itself (so its parent sees status 128 + the signal's number, 130 for SIGINT, 143 for SIGTERM);
// a broken pipe to standard output ends it with its message and status 255 instead. Only
// async-signal-safe calls here: unlink, rename, chmod, write, _exit, signal, raise.
void removeOnSignal(int signalNumber) {
  settleOutputFileOnSignal();
  for (int i = 0; i < kRoles; ++i) {
    if (trackedInUse[i]) ::unlink(trackedNames[i]);
  }
  const char* message = brokenPipeMessage;
  if (signalNumber == SIGPIPE && message != nullptr) {
    if (::write(STDERR_FILENO, message, brokenPipeMessageLength) < 0) {
      // nowhere left to say it
    }
    ::_exit(EXIT_REFUSED);
  }
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

std::string makeTempName() {
  std::string dir = temporaryDirectory();
  // A directory whose names would not fit the 80-character slot falls back to the current one.
  if (dir.size() + 1 + 8 > NAME_SLOT_CHARS) dir = ".";
  for (int attempt = 0; attempt < kPrefixAttempts; ++attempt) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "tmp%04d", std::rand() % 10000);
    for (char digit = '0'; digit <= '9'; ++digit) {
      std::string path = dir + "/" + prefix + digit;
      if (createExclusively(path)) return path;
    }
  }
  return {};
}

int16_t isMacBinary(const char* fileName) {
  ByteSource in;
  if (!in.open(fileName, 128)) return 0;
  uint8_t header[91];
  std::memset(header, 0xFF, sizeof header);  // a byte past the end reads as all ones
  const size_t got = in.readUpTo(header, sizeof header);
  // A 32-bit field with any byte past the end reads as all ones.
  auto field32 = [&](size_t offset) { return got >= offset + 4 ? loadBE32(header + offset) : 0xFFFFFFFFu; };
  bool ok = true;
  if (header[0] != 0) ok = false;
  if (header[74] != 0) ok = false;
  if (header[1] < 1 || header[1] > 63) ok = false;
  if (field32(83) > 0x7FFFFF) ok = false;
  if (field32(87) > 0x7FFFFF) ok = false;
  return ok ? 1 : 0;
}

int16_t unwrapMacBinary(long headerSize, const char* destination, const char* source) {
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kCopyBufferSize);
  } catch (const std::bad_alloc&) {
    return setErrorFormat("Not enough memory to copy MacBinary file\n");
  }
  ByteSource in;
  if (!in.open(source)) return setErrorFormat("Can't open file\n");
  FilePtr out = openForWriting(destination);
  if (!out) return setErrorFormat("Can't open file\n");
  // A file shorter than its header copies as empty.
  if (headerSize < 0 || !in.seek(std::min<int64_t>(headerSize, in.size()))) return setErrorFormat("Can't open file\n");
  for (;;) {
    const size_t got = in.readUpTo(buffer.data(), buffer.size());
    if (got == 0) break;
    if (std::fwrite(buffer.data(), 1, got, out.get()) != got) break;
  }
  // A copy that did not reach the disk would be read as a shorter file.
  if (!closeStream(out)) return setErrorFormat("Error writing temporary file (disk may be full)\n");
  return 1;
}

void deleteFile(const char* fileName) { std::remove(fileName); }

void trackTemporaryFile(TempRole role, const std::string& name) {
  const size_t i = slotOf(role);
  trackedInUse[i] = 0;
  std::snprintf(trackedNames[i], sizeof trackedNames[i], "%s", name.c_str());
  trackedInUse[i] = 1;
}

void forgetTemporaryFile(TempRole role) {
  const size_t i = slotOf(role);
  if (trackedInUse[i]) {
    trackedInUse[i] = 0;
    deleteFile(trackedNames[i]);
  }
}

void removeTemporaryFiles() {
  forgetTemporaryFile(TempRole::InputCopy);
  forgetTemporaryFile(TempRole::Spool);
  forgetTemporaryFile(TempRole::StreamCopy);
  forgetTemporaryFile(TempRole::OutputCopy);
}

void endOnBrokenPipe(const char* message) {
  brokenPipeMessage = nullptr;
  brokenPipeMessageLength = std::strlen(message);
  brokenPipeMessage = message;
}

void installTemporaryFileSignalHandlers() {
  // Every handled signal is held while the handler runs, so that the files are settled once.
  struct sigaction action {};
  action.sa_handler = removeOnSignal;
  sigfillset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &action, nullptr);
}
