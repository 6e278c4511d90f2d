// Time from starting a program to the first paint of the start page in its
// window, seen from outside on the X server: the same signal for any program,
// whatever its insides. The start page is dark all over and a web view shows
// white until the page paints (an unpainted X window may also show black),
// so "painted" is: a top-level window of the given name is viewable and most
// of a grid of pixels in it have the page's dark violet.
//
//   first_paint WINDOW_NAME TIMEOUT_MS PROGRAM [ARGS...]
// prints "<ms to mapped> <ms to first paint>" and kills the program.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// A viewable top-level window of that name, or 0.
Window find_window(Display* display, const char* name, XWindowAttributes& attrs) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = count; i-- > 0 && found == 0;) {
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
      if (std::strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &attrs) != 0 &&
          attrs.map_state == IsViewable) {
        found = children[i];
      }
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool page_colour_at(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const unsigned long r = (pixel >> 16) & 0xff;
  const unsigned long g = (pixel >> 8) & 0xff;
  const unsigned long b = pixel & 0xff;
  return b >= 16 && b > r && b > g && r < 160 && g < 160 && b < 160;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WINDOW_NAME TIMEOUT_MS PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  const double timeout = std::atof(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);

  const double started = now_ms();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::perror("posix_spawn");
    return 2;
  }

  double mapped = -1;
  double painted = -1;
  Window window = 0;
  XWindowAttributes attrs{};
  while (painted < 0 && now_ms() - started < timeout) {
    if (window == 0) {
      window = find_window(display, name, attrs);
      if (window != 0) {
        mapped = now_ms() - started;
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        attrs.x = x;
        attrs.y = y;
      }
    }
    if (window != 0) {
      int matching = 0;
      for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j) {
          if (page_colour_at(display, attrs.x + attrs.width * i / 4, attrs.y + attrs.height * j / 4)) ++matching;
        }
      }
      if (matching >= 7) painted = now_ms() - started;
    }
    if (painted < 0) usleep(500);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "the program ended before painting\n");
      return 1;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(display);
  if (painted < 0) {
    std::fprintf(stderr, "no first paint within %.0f ms\n", timeout);
    return 1;
  }
  std::printf("%.2f %.2f\n", mapped, painted);
  return 0;
}
