// chromav-monitor SCREENFILE [REPORTFD]: shows the emulated screen kept in SCREENFILE in a window.
//
// chromav starts it when a picture appears and a display server is there, and hears how it fares
// through the descriptor REPORTFD, one line each: "shown" once the window shows the screen,
// "error TEXT" when it cannot, "closed" when it ends on its own terms. It holds the lock file
// beside the screen file while it runs (so that one monitor shows one screen), follows every
// change chromav makes, posts the keys pressed in its window into the screen's key ring, and
// ends when the screen goes back to text mode, when its window is closed, or when the screen
// file goes away.
#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/platform/screenstate.h"

namespace {

constexpr Uint32 POLL_MS = 20;

int reportFd = -1;

void report(const std::string& line) {
  if (reportFd < 0) return;
  const std::string text = line + "\n";
  if (::write(reportFd, text.data(), text.size()) < 0) {
    // chromav has gone: nobody is listening any more.
  }
}

int failed(const std::string& text) {
  std::fprintf(stderr, "chromav-monitor: %s\n", text.c_str());
  report("error " + text);
  return 1;
}

// The lock file, held for the life of the process.
bool takeMonitorLock(const std::string& screenPath) {
  const std::string lock = monitorLockPath(screenPath);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open until the process ends
}

bool sameFileStill(const std::string& path, const struct stat& first) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == first.st_dev && now.st_ino == first.st_ino;
}

// The largest whole-number scale (or fraction, for a screen larger than the desktop) that fits.
void fitWindow(uint32_t width, uint32_t height, int& windowWidth, int& windowHeight) {
  windowWidth = static_cast<int>(width);
  windowHeight = static_cast<int>(height);
  SDL_Rect bounds;
  if (SDL_GetDisplayUsableBounds(0, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) return;
  if (windowWidth > bounds.w || windowHeight > bounds.h) {
    const double sx = static_cast<double>(bounds.w) / width;
    const double sy = static_cast<double>(bounds.h) / height;
    const double scale = sx < sy ? sx : sy;
    windowWidth = static_cast<int>(width * scale);
    windowHeight = static_cast<int>(height * scale);
  }
}

class Window {
 public:
  ~Window() {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }

  bool show(const ScreenPicture& picture) {
    if (window_ == nullptr) {
      int w = 0, h = 0;
      fitWindow(picture.width, picture.height, w, h);
      window_ = SDL_CreateWindow("chromav screen", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                 SDL_WINDOW_RESIZABLE);
      if (window_ == nullptr) return false;
      renderer_ = SDL_CreateRenderer(window_, -1, 0);
      if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
      if (renderer_ == nullptr) return false;
    }
    if (texture_ == nullptr || picture.width != width_ || picture.height != height_) {
      if (texture_ != nullptr) SDL_DestroyTexture(texture_);
      SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                   static_cast<int>(picture.width), static_cast<int>(picture.height));
      if (texture_ == nullptr) return false;
      if (width_ != 0) {
        int w = 0, h = 0;
        fitWindow(picture.width, picture.height, w, h);
        SDL_SetWindowSize(window_, w, h);
      }
      width_ = picture.width;
      height_ = picture.height;
    }
    if (SDL_UpdateTexture(texture_, nullptr, picture.rgb.data(), static_cast<int>(picture.width * 3)) != 0) {
      return false;
    }
    redraw();
    return true;
  }

  void redraw() {
    if (renderer_ == nullptr || texture_ == nullptr) return;
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
};

// True when SDL, finding no display server it can reach, fell back on a driver whose windows
// nobody sees (unless it was asked for one).
bool windowsGoNowhere() {
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if (asked != nullptr && asked[0] != '\0') return false;
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

std::string displayNames() {
  std::string names;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') continue;
    if (!names.empty()) names += ", ";
    names += std::string(variable) + "=" + value;
  }
  return names.empty() ? "none named" : names;
}

// The key a press stands for: the character where there is one, else the low byte of the key code.
uint8_t keyByte(const SDL_KeyboardEvent& key) {
  const SDL_Keycode code = key.keysym.sym;
  return static_cast<uint8_t>(code & 0xFF);
}

// Handles the window's events, waiting up to POLL_MS for the first; true when the window was
// closed.
bool windowClosed(Window& window, ScreenState& state) {
  SDL_Event event;
  bool closed = false;
  if (SDL_WaitEventTimeout(&event, POLL_MS) == 0) return false;
  do {
    if (event.type == SDL_QUIT) {
      closed = true;
    } else if (event.type == SDL_KEYDOWN && event.key.repeat == 0) {
      postKey(state, keyByte(event.key));
    } else if (event.type == SDL_WINDOWEVENT && (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                                 event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
      window.redraw();
    }
  } while (SDL_PollEvent(&event) != 0);
  return closed;
}

// Shows the screen in a window, again whenever its generation moves on, until the screen goes
// back to text mode, the window is closed or the screen file is replaced. Returns the status.
int showScreen(const std::string& screenPath, const struct stat& identity, ScreenState& state) {
  Window window;
  bool shownOnce = false;
  uint32_t shownGeneration = loadGeneration(state) - 1;
  ScreenPicture picture;
  for (;;) {
    const uint32_t generation = loadGeneration(state);
    if (generation != shownGeneration) {
      shownGeneration = generation;
      if (!screenLayoutValid(state) || !visibleScreen(state, picture)) return 0;  // text mode
      if (!window.show(picture)) return failed(SDL_GetError());
      if (!shownOnce) report("shown");
      shownOnce = true;
    }
    if (windowClosed(window, state)) {
      // Closing the window is as good as a key for a program waiting on it.
      postKey(state, 0x1B);
      return 0;
    }
    if (!sameFileStill(screenPath, identity)) return 0;
  }
}

int runMonitor(const std::string& screenPath) {
  if (!takeMonitorLock(screenPath)) {
    report("shown");  // another monitor shows this screen
    return 0;
  }
  struct stat identity {};
  if (::stat(screenPath.c_str(), &identity) != 0) return failed("cannot find the screen " + screenPath);
  ScreenMapping mapping;
  bool madeNew = false;
  ScreenState* state = mapping.open(screenPath, false, AdapterFamily::None, madeNew);
  if (state == nullptr) return failed("cannot open the screen " + screenPath);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return failed(SDL_GetError());
  if (windowsGoNowhere()) {
    SDL_Quit();
    return failed("no display server answers (" + displayNames() + ")");
  }
  const int status = showScreen(screenPath, identity, *state);
  SDL_Quit();
  if (status == 0) report("closed");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: chromav-monitor SCREENFILE [REPORTFD]\n");
    return 2;
  }
  if (argc == 3) {
    char* end = nullptr;
    const long fd = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || fd < 0 || fd > 1024 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) {
      std::fprintf(stderr, "chromav-monitor: no report descriptor %s\n", argv[2]);
      return 2;
    }
    reportFd = static_cast<int>(fd);
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
  }
  // A report written after chromav has ended must not end the window with it.
  ::signal(SIGPIPE, SIG_IGN);
  return runMonitor(argv[1]);
}
