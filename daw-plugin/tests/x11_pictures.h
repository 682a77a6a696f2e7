#pragma once
// Test support for the editor hosts: what an X11 window shows, grabbed from the
// server (XGetImage) and judged the way a musician would look at it: which
// status colour the status line has, whether the panel fills the window, and
// the picture kept as a PNG.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <stb_image_write.h>

namespace tova::plugin::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

inline Picture grab(Display* display, Window window) {
  XWindowAttributes a{};
  XGetWindowAttributes(display, window, &a);
  Picture p;
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return p;
  p.width = a.width;
  p.height = a.height;
  p.rgb.resize(static_cast<std::size_t>(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long px = XGetPixel(image, x, y);
      auto* out = &p.rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
      out[0] = static_cast<unsigned char>((px & image->red_mask) >> 16);
      out[1] = static_cast<unsigned char>((px & image->green_mask) >> 8);
      out[2] = static_cast<unsigned char>(px & image->blue_mask);
    }
  }
  XDestroyImage(image);
  return p;
}

// The status line's colour: the one of the three drawn in the rows below the
// title and above the hint (the warning, also amber, comes later still).
inline std::string status_colour(const Picture& p) {
  struct Named {
    const char* name;
    int r, g, b;
  };
  constexpr Named colours[] = {{"green", 90, 200, 120}, {"amber", 230, 180, 80}, {"red", 230, 100, 100}};
  std::map<std::string, int> counts;
  for (int y = 30; y < std::min(p.height, 72); ++y) {
    for (int x = 0; x < p.width; ++x) {
      const auto* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
      for (const auto& c : colours) {
        if (std::abs(px[0] - c.r) <= 3 && std::abs(px[1] - c.g) <= 3 && std::abs(px[2] - c.b) <= 3) ++counts[c.name];
      }
    }
  }
  std::string best = "none";
  int most = 20;  // a handful of stray pixels is not a line of text
  for (const auto& [name, n] : counts) {
    if (n > most) {
      best = name;
      most = n;
    }
  }
  return best;
}

// Whether the panel fills the window with the title on top: near-white title
// pixels in the first rows, and the panel's grey (not the black of an undrawn
// surface) beside the right and bottom edges.
inline bool whole(const Picture& p) {
  if (p.width < 20 || p.height < 40) return false;
  const auto at = [&](int x, int y) { return &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3]; };
  int title = 0;
  for (int y = 4; y < 30; ++y) {
    for (int x = 0; x < p.width; ++x) title += at(x, y)[0] > 220 && at(x, y)[1] > 220 && at(x, y)[2] > 220;
  }
  const auto grey = [&](int x, int y) { return at(x, y)[0] > 5 && at(x, y)[0] < 60; };
  return title > 20 && grey(p.width - 4, p.height / 2) && grey(p.width / 2, p.height - 4);
}

inline void save_png(const std::filesystem::path& path, const Picture& p) {
  if (p.rgb.empty()) return;
  stbi_write_png(path.c_str(), p.width, p.height, 3, p.rgb.data(), p.width * 3);
}

// The plug-in's window: the one child of the host's window.
inline Window child_of(Display* display, Window parent) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window child = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) && count > 0) child = children[0];
  if (children != nullptr) XFree(children);
  return child;
}

inline std::pair<int, int> size_of(Display* display, Window window) {
  XWindowAttributes a{};
  if (window == 0 || !XGetWindowAttributes(display, window, &a)) return {0, 0};
  return {a.width, a.height};
}

// Calls `step` (which runs the host's timers for a while) until every one of
// `windows` shows a whole panel with a status line, or `deadline` has passed:
// however slowly a loaded machine draws.
template <class Step>
void wait_until_drawn(Display* display, const std::vector<Window>& windows, Step step,
                      std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (bool drawn = false; !drawn && std::chrono::steady_clock::now() < end;) {
    step();
    XSync(display, False);
    drawn = std::all_of(windows.begin(), windows.end(), [&](Window w) {
      const auto picture = grab(display, w);
      return whole(picture) && status_colour(picture) != "none";
    });
  }
}

}  // namespace tova::plugin::testing
