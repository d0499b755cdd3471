#include "driver/outputfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/errorlatch.h"
#include "image/runend.h"

namespace {

constexpr const char* kTemporaryTag = ".chromav-XXXXXX";
constexpr const char* kKeptMessage = "The existing file %s was kept\n";
constexpr const char* kInPlaceWarning = "Can't create a temporary file beside %s (%s): writing it in place\n";
constexpr const char* kReplaceFailed = "Can't replace %s (%s)\n";

enum class Way { None, InPlace, Replace };

struct OutputFile {
  Way way = Way::None;
  std::string name;       // as the user gave it: the messages show it
  std::string target;     // the file the temporary is renamed onto (where a link leads)
  std::string temporary;  // what the writer writes
  bool previous = false;  // a file of the target's name was there before the run
  mode_t mode = 0;        // the mode the new file gets
  uid_t owner = 0;        // the previous file's owner and group
  gid_t group = 0;
  bool existedInPlace = false;  // in place: a regular file of that name was there before the header
  bool made = false;            // the header routine made (or truncated) its file
  bool bandWritten = false;
};
OutputFile output;

// What the signal handler does with the temporary; its names are kept in fixed arrays.
enum : int { kSignalNothing = 0, kSignalRemove = 1, kSignalKeepRows = 2 };
volatile std::sig_atomic_t signalAction = kSignalNothing;
char signalTemporary[PATH_MAX + 1] = {};
char signalTarget[PATH_MAX + 1] = {};
mode_t signalMode = 0;

// The handler sees the temporary and its plan change all at once, or not at all.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_{};
};

bool isRegularFile(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ownNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t usualMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Devices, pipes, the process's own streams and "-" (standard output) are written where they are.
bool namesAStream(const std::string& name) {
  return name == "-" || name.rfind("/dev/", 0) == 0 || name.rfind("/proc/", 0) == 0;
}

bool isStandardStream(const struct stat& st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s {};
    if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
  }
  return false;
}

// Where the new file is to go, and what it replaces; false when the output is written in place.
bool chooseTarget(OutputFile& o) {
  if (namesAStream(o.name)) return false;
  struct stat st {};
  if (::lstat(o.name.c_str(), &st) != 0) {
    // No file of that name (or no directory: the writer's own open then says so).
    o.target = o.name;
    o.previous = false;
    o.mode = usualMode();
    return true;
  }
  o.target = o.name;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX + 1];
    if (::realpath(o.name.c_str(), resolved) == nullptr) return false;  // a dangling link
    o.target = resolved;
    if (::stat(o.target.c_str(), &st) != 0) return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || isStandardStream(st)) return false;
  // A file the run may not write to is not replaced behind its back: the writer's open refuses.
  if (::access(o.target.c_str(), W_OK) != 0) return false;
  o.previous = true;
  o.mode = st.st_mode & 07777;
  o.owner = st.st_uid;
  o.group = st.st_gid;
  return true;
}

// ".NAME.chromav-XXXXXX" beside the target, created exclusively with mode 0600; empty (errno
// set) when the directory cannot hold it.
std::string createTemporary(const std::string& target) {
  std::string path = directoryOf(target) + "/." + ownNameOf(target) + kTemporaryTag;
  // The signal handler keeps both names in arrays of PATH_MAX + 1.
  if (path.size() > PATH_MAX || target.size() > PATH_MAX) {
    errno = ENAMETOOLONG;
    return {};
  }
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

// The owner, group and mode of the file replaced (or the usual mode) on the temporary.
bool giveAttributes(const OutputFile& o) {
  mode_t mode = o.mode;
  if (o.previous && (o.owner != ::geteuid() || o.group != ::getegid()) &&
      ::chown(o.temporary.c_str(), o.owner, o.group) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);  // never a set-id file of another owner
  }
  return ::chmod(o.temporary.c_str(), mode) == 0;
}

// The line that follows the failure's message, on a line of its own even after a latched
// message printed without a newline.
void sayKept(const std::string& name) {
  const size_t length = errorFlag != 0 ? std::strlen(errorText) : 0;
  if (length > 0 && errorText[length - 1] != '\n') std::fputc('\n', stderr);
  std::fprintf(stderr, kKeptMessage, name.c_str());
}

void forget() {
  signalAction = kSignalNothing;
  output = OutputFile{};
}

}  // namespace

std::string beginOutputFile(const std::string& name) {
  SignalsHeld held;
  forget();
  OutputFile& o = output;
  o.name = name;
  o.way = Way::InPlace;
  if (chooseTarget(o)) {
    o.temporary = createTemporary(o.target);
    if (!o.temporary.empty()) {
      o.way = Way::Replace;
      std::snprintf(signalTemporary, sizeof signalTemporary, "%s", o.temporary.c_str());
      std::snprintf(signalTarget, sizeof signalTarget, "%s", o.target.c_str());
      signalMode = o.mode;
      signalAction = kSignalRemove;
      return o.temporary;
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) std::fprintf(stderr, kInPlaceWarning, name.c_str(), std::strerror(error));
  }
  o.existedInPlace = isRegularFile(name);
  return name;
}

void outputHeaderDone(bool made) {
  OutputFile& o = output;
  // A header routine that failed may not have touched a file that was there before.
  o.made = o.way == Way::Replace || made || (!o.existedInPlace && isRegularFile(o.name));
}

void outputBandWritten() {
  OutputFile& o = output;
  if (o.bandWritten) return;
  o.bandWritten = true;
  if (o.way == Way::Replace && !o.previous) signalAction = kSignalKeepRows;
}

// Puts the temporary in the target's place. Where a file is there, the two are exchanged and
// the old one, now under the temporary's name, is removed: a plain rename over a file makes ext4
// write the new file's data out at once (its heuristic for files replaced by a rename), which
// costs a large output milliseconds; the exchange is just as atomic. Where it is not to be had
// (another system, a file system without it), a rename.
bool putInPlace(const OutputFile& o) {
#if defined(RENAME_EXCHANGE)
  if (o.previous && ::renameat2(AT_FDCWD, o.temporary.c_str(), AT_FDCWD, o.target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(o.temporary.c_str());
    return true;
  }
#endif
  return ::rename(o.temporary.c_str(), o.target.c_str()) == 0;
}

void commitOutputFile() {
  OutputFile& o = output;
  if (o.way != Way::Replace) {
    forget();
    return;
  }
  int error = 0;
  {
    SignalsHeld held;
    if (!giveAttributes(o) || !putInPlace(o)) {
      error = errno;
      ::unlink(o.temporary.c_str());
    }
    const std::string name = o.name;
    const bool previous = o.previous;
    forget();
    if (error == 0) return;
    std::fprintf(stderr, kReplaceFailed, name.c_str(), std::strerror(error));
    if (previous) sayKept(name);
  }
  endRun(EXIT_REFUSED);
}

void abandonOutputFile() {
  SignalsHeld held;
  OutputFile& o = output;
  if (o.way == Way::InPlace) {
    // Nothing worth keeping before the first band (a header of a picture that never came, which
    // would also make a rerun be refused as "already exists"); a device is never removed.
    if (o.made && !o.bandWritten && isRegularFile(o.name)) std::remove(o.name.c_str());
  } else if (o.way == Way::Replace) {
    if (o.bandWritten && !o.previous) {
      // The rows written are all there is of the picture: they go under its name.
      if (!giveAttributes(o) || ::rename(o.temporary.c_str(), o.target.c_str()) != 0) {
        ::unlink(o.temporary.c_str());
      }
    } else {
      ::unlink(o.temporary.c_str());
    }
    if (o.previous) sayKept(o.name);
  }
  forget();
}

void settleOutputFileOnSignal() {
  const std::sig_atomic_t action = signalAction;
  signalAction = kSignalNothing;
  if (action == kSignalRemove) {
    ::unlink(signalTemporary);
  } else if (action == kSignalKeepRows) {
    ::chmod(signalTemporary, signalMode);
    ::rename(signalTemporary, signalTarget);
  }
}
