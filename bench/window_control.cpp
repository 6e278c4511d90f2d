// Steers a top-level window of a program that takes no commands, from
// outside on the X server, as a user's window manager actions would:
//
//   window_control WINDOW_NAME iconify|deiconify|close|state
//
// iconify asks the window manager to minimise it, deiconify maps it again,
// close sends the window manager's close request (WM_DELETE_WINDOW), state
// prints "viewable", "unmapped" or "none". Exits 1 when no such window is
// found.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool named(Display* display, Window window, const char* name) {
  char* title = nullptr;
  if (XFetchName(display, window, &title) == 0 || title == nullptr) return false;
  const bool same = std::strcmp(title, name) == 0;
  XFree(title);
  return same;
}

// The program's own window: among the root's children, or one level below
// them, where a window manager's frames hold their clients.
Window find_window(Display* display, const char* name) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  std::vector<Window> top(children, children + count);
  if (children != nullptr) XFree(children);
  for (Window w : top) {
    if (named(display, w, name)) return w;
  }
  for (Window w : top) {
    Window* inner = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, w, &root, &parent, &inner, &n) == 0) continue;
    Window found = 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      if (named(display, inner[i], name)) found = inner[i];
    }
    if (inner != nullptr) XFree(inner);
    if (found != 0) return found;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WINDOW_NAME iconify|deiconify|close|state\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const Window window = find_window(display, argv[1]);
  const char* action = argv[2];
  if (std::strcmp(action, "state") == 0) {
    XWindowAttributes attrs{};
    const bool known = window != 0 && XGetWindowAttributes(display, window, &attrs) != 0;
    std::printf("%s\n", !known ? "none" : attrs.map_state == IsViewable ? "viewable" : "unmapped");
    XCloseDisplay(display);
    return 0;
  }
  if (window == 0) {
    std::fprintf(stderr, "no window named %s\n", argv[1]);
    XCloseDisplay(display);
    return 1;
  }
  int status = 0;
  if (std::strcmp(action, "iconify") == 0) {
    XIconifyWindow(display, window, DefaultScreen(display));
  } else if (std::strcmp(action, "deiconify") == 0) {
    XMapRaised(display, window);
  } else if (std::strcmp(action, "close") == 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  } else {
    std::fprintf(stderr, "unknown action %s\n", action);
    status = 2;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
