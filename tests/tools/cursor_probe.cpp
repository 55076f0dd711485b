// Reads the X server's cursor; X11 only.
#ifndef _WIN32  // whole file

// Prints an identity of an X cursor shape: "<w>x<h>+<xhot>+<yhot>:<hash of pixels>".
//
//   cursor_probe current        the cursor shown now (XFixes)
//   cursor_probe font <shape>   an X font cursor ("hand2", "left_ptr", ...) as
//                               this display shows it; moves the pointer to the
//                               screen's bottom right corner to look at it
//
// Xlib and XFixes are loaded at run time, so this helper links like the other
// test tools.

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// Turns the cursor on screen into one line of text, so that two cursors can be compared as
// strings. main loads both libraries into Library objects, fills the X11 table of function
// pointers from them and opens the display. The font mode looks up the shape, shows it in a
// temporary window and reads it back through the same current_identity as the other mode, which
// makes the two outputs comparable. The table's pointers are usable only while both Library
// objects live, because the destructor unloads the code they point into.
class Library {
 public:
  explicit Library(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }

  // Function is deduced from the pointer passed in, so the symbol is cast to exactly the type that
  // field declares. On failure the pointer is left null.
  template <class Function>
  bool bind(Function*& function, const char* name) const {
    function = reinterpret_cast<Function*>(dlsym(handle_, name));
    return function != nullptr;
  }

 private:
  void* handle_;
};

// decltype takes each signature from the X headers without evaluating the name, so no link-time
// reference to the libraries arises.
struct X11 {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XCreateFontCursor) create_font_cursor = nullptr;
  decltype(&XFreeCursor) free_cursor = nullptr;
  decltype(&XCreateWindow) create_window = nullptr;
  decltype(&XDestroyWindow) destroy_window = nullptr;
  decltype(&XMapRaised) map_raised = nullptr;
  decltype(&XSelectInput) select_input = nullptr;
  decltype(&XWindowEvent) window_event = nullptr;
  decltype(&XWarpPointer) warp_pointer = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XFixesGetCursorImage) get_cursor_image = nullptr;

  // Stops at the first missing symbol and leaves the later pointers null, so the table may be used
  // only after this returned true.
  bool bind(const Library& xlib, const Library& xfixes) {
    return xlib.bind(open_display, "XOpenDisplay") && xlib.bind(close_display, "XCloseDisplay") &&
           xlib.bind(create_font_cursor, "XCreateFontCursor") && xlib.bind(free_cursor, "XFreeCursor") &&
           xlib.bind(create_window, "XCreateWindow") && xlib.bind(destroy_window, "XDestroyWindow") &&
           xlib.bind(map_raised, "XMapRaised") && xlib.bind(select_input, "XSelectInput") &&
           xlib.bind(window_event, "XWindowEvent") && xlib.bind(warp_pointer, "XWarpPointer") &&
           xlib.bind(sync, "XSync") && xlib.bind(free, "XFree") &&
           xfixes.bind(get_cursor_image, "XFixesGetCursorImage");
  }
};

std::optional<unsigned> font_shape(const std::string& name) {
  struct Shape {
    const char* name;
    unsigned shape;
  };
  static constexpr Shape shapes[] = {
      {"left_ptr", XC_left_ptr}, {"hand2", XC_hand2}, {"hand1", XC_hand1},
      {"X_cursor", XC_X_cursor}, {"xterm", XC_xterm}, {"fleur", XC_fleur},
  };
  for (const auto& shape : shapes) {
    if (name == shape.name) {
      return shape.shape;
    }
  }
  return std::nullopt;
}

std::optional<std::string> current_identity(const X11& x, Display* display) {
  XFixesCursorImage* image = x.get_cursor_image(display);
  if (image == nullptr) {
    return std::nullopt;
  }
  std::uint64_t hash = 1469598103934665603ull;
  // Widened before multiplying, since the two unsigned short sizes would otherwise be multiplied
  // as int.
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  for (std::size_t i = 0; i < count; ++i) {
    // Xlib stores each 32-bit pixel in an unsigned long, which may have 64 bits; the mask keeps
    // only the pixel. The product wraps modulo 2^64, and the order of the pixels affects the
    // result.
    hash = (hash ^ (image->pixels[i] & 0xFFFFFFFFul)) * 1099511628211ull;
  }
  // The longest text is four 5-digit numbers, four separators and 16 hex digits: 40 characters and
  // the terminator.
  char text[96];
  std::snprintf(text, sizeof text, "%ux%u+%u+%u:%016llx", image->width, image->height, image->xhot, image->yhot,
                static_cast<unsigned long long>(hash));
  x.free(image);
  return std::string(text);
}

// Shows the font cursor on a small window of our own under the pointer.
std::optional<std::string> font_identity(const X11& x, Display* display, unsigned shape) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  constexpr int size = 8;

  XSetWindowAttributes attributes{};
  // Keeps the window manager from intercepting the map request or placing the window elsewhere.
  attributes.override_redirect = True;
  attributes.cursor = x.create_font_cursor(display, shape);
  // Selected at creation, before the window is mapped, so the MapNotify awaited below cannot be
  // missed.
  attributes.event_mask = StructureNotifyMask;
  const Window window =
      x.create_window(display, root, width - size, height - size, size, size, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWCursor | CWEventMask, &attributes);
  x.map_raised(display, window);
  XEvent event;
  do {
    x.window_event(display, window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  // With root as destination the coordinates are absolute: on a 1280x800 screen the window starts
  // at 1272,792 and the pointer lands in its middle at 1276,796.
  x.warp_pointer(display, None, root, 0, 0, 0, 0, width - size / 2, height - size / 2);
  x.sync(display, False);

  std::optional<std::string> identity = current_identity(x, display);
  x.destroy_window(display, window);
  x.free_cursor(display, attributes.cursor);
  x.sync(display, False);
  return identity;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing or surplus shape argument leads to the usage message and exit code 2; later failures
  // exit with 1.
  const bool font = mode == "font" && argc == 3;
  if (mode != "current" && !font) {
    std::fprintf(stderr, "usage: cursor_probe current | cursor_probe font <shape>\n");
    return 2;
  }
  Library xlib("libX11.so.6");
  Library xfixes("libXfixes.so.3");
  X11 x;
  if (!xlib.loaded() || !xfixes.loaded() || !x.bind(xlib, xfixes)) {
    std::fprintf(stderr, "cursor_probe: cannot load Xlib and XFixes: %s\n", dlerror());
    return 1;
  }
  Display* display = x.open_display(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cursor_probe: cannot open the display\n");
    return 1;
  }
  std::optional<std::string> identity;
  if (font) {
    if (const auto shape = font_shape(argv[2])) {
      identity = font_identity(x, display, *shape);
    } else {
      std::fprintf(stderr, "cursor_probe: unknown shape %s\n", argv[2]);
    }
  } else {
    identity = current_identity(x, display);
  }
  x.close_display(display);
  // Empty for an unknown shape as well as for a cursor image that could not be read.
  if (!identity) {
    return 1;
  }
  std::printf("%s\n", identity->c_str());
  return 0;
}

#endif  // _WIN32
