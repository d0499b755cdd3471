// Finding a window by its title and sending it a key, for the window test (Xlib kept apart from the test
// framework, whose names its macros would clash with).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <string>

namespace {

Window findWindow(Display* x, Window under, const char* title) {
  char* name = nullptr;
  if (XFetchName(x, under, &name) != 0 && name != nullptr) {
    const bool match = std::string(name) == title;
    XFree(name);
    if (match) return under;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(x, under, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == 0; ++i) found = findWindow(x, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

unsigned long windowByTitle(const std::string& display, const char* title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return 0;
  const Window window = findWindow(x, DefaultRootWindow(x), title);
  XCloseDisplay(x);
  return window;
}

// Presses and releases the key k in the window.
bool pressKeyInWindow(const std::string& display, const char* title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const Window window = findWindow(x, DefaultRootWindow(x), title);
  bool sent = false;
  if (window != 0) {
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    for (const int type : {KeyPress, KeyRelease}) {
      XKeyEvent key{};
      key.type = type;
      key.display = x;
      key.window = window;
      key.root = DefaultRootWindow(x);
      key.time = CurrentTime;
      key.same_screen = True;
      key.keycode = XKeysymToKeycode(x, XK_k);
      sent = XSendEvent(x, window, True, KeyPressMask | KeyReleaseMask, reinterpret_cast<XEvent*>(&key)) != 0;
    }
    XSync(x, False);
  }
  XCloseDisplay(x);
  return sent;
}

