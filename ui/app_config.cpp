/*
 * Builds the application's fixed configuration: product data, one main window, a content security
 * policy, a single capability granting the shell's operations, and a 32 x 32 icon drawn in code.
 * The icon is composed on a float canvas by blending supersampled rounded rectangles and an arrow,
 * then converted to straight 8-bit RGBA. capability_allows answers whether a window label may use
 * an operation by matching the label against each capability's patterns. page_policy gives a page
 * asset the base policy with script hashes inserted after its script-src source.
 */
#include "ui/app_config.hpp"

#include <algorithm>
#include <cmath>

#include "ui/assets.hpp"

namespace qv::ui {

namespace {

// Exactly these directives, in this order; the shell only ever appends script hashes.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost https://asset.localhost; "
    "media-src 'self' data: blob: asset: http://asset.localhost https://asset.localhost; "
    "font-src 'self' data:; worker-src 'self' blob:; frame-src asset: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost";

// The shell's own operations open to the application's windows: the default sets of its
// modules, the window-state set and three single operations (98 in all).
std::vector<std::string> shell_operations() {
  std::vector<std::string> ops;
  // Each name gets its module prefix: add("app", {"name"}) yields "app:name".
  auto add = [&](std::string_view module, std::initializer_list<std::string_view> names) {
    for (auto n : names) ops.push_back(std::string(module) + ":" + std::string(n));
  };
  add("app", {"name", "version", "identifier", "shell-version", "bundle-type", "supports-multiple-windows",
              "listen", "unlisten"});
  // Listening to the web view's native drops is the shell's "webview:drag-drop".
  add("event", {"emit", "emit-to", "unlisten"});
  ops.push_back("webview:drag-drop");
  add("image", {"new", "from-bytes", "from-path", "rgba", "size"});
  add("menu", {"new", "append", "prepend", "insert", "remove", "remove-at", "items", "get", "popup",
               "create-default", "set-as-app-menu", "set-as-window-menu", "text", "set-text", "is-enabled",
               "set-enabled", "set-accelerator", "set-as-windows-menu-for-nsapp", "set-as-help-menu-for-nsapp",
               "is-checked", "set-checked", "set-icon"});
  add("path", {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
               "is-absolute"});
  add("resources", {"close"});
  add("tray", {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title",
               "set-visible", "set-temp-dir-path", "set-icon-as-template", "set-show-menu-on-left-click",
               "set-icon-with-as-template"});
  add("webview", {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"});
  add("window", {"get-all-windows", "scale-factor", "inner-position", "outer-position", "inner-size",
                 "outer-size", "is-fullscreen", "is-minimized", "is-maximized", "is-focused", "is-decorated",
                 "is-resizable", "is-maximizable", "is-minimizable", "is-closable", "is-visible", "is-enabled",
                 "title", "current-monitor", "primary-monitor", "monitor-from-point", "available-monitors",
                 "cursor-position", "theme", "is-always-on-top", "activity-name", "scene-identifier",
                 "internal-toggle-maximize"});
  add("window-state", {"filename", "restore-state", "save-window-state"});
  // These three operations are granted one by one, outside the sets added above.
  ops.push_back("window:close");
  ops.push_back("window:set-title");
  ops.push_back("webview:set-zoom");
  return ops;
}

// The program icon at 32 x 32: a rounded dark-blue square, a bright left panel with
// light bars, a dark right panel with grey-blue bars, and a white arrow between them.
struct Canvas {
  int w, h;
  // Pixel (x, y) starts at index (y * w + x) * 4.
  std::vector<float> px;  // premultiplied RGBA in 0..1
  Canvas(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_ * h_ * 4), 0.f) {}
  // Blends over the pixel in premultiplied form: each channel becomes src * a + dst * (1 - a).
  // Points off the canvas and non-positive alpha are ignored. For example, white at a = 0.5 over
  // an empty pixel gives 0.5 in every channel.
  void blend(int x, int y, float r, float g, float b, float a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    float* p = &px[static_cast<size_t>((y * w + x) * 4)];
    p[0] = r * a + p[0] * (1 - a);
    p[1] = g * a + p[1] * (1 - a);
    p[2] = b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }
};

// Counts 16 sample points at offsets 0.125, 0.375, 0.625 and 0.875 within the pixel. A point is
// inside when it lies in the box and within rad of its nearest point on the box shrunk by rad.
// Along straight edges that distance is zero. The result is the covered fraction in steps of 1/16.
float rounded_rect_cover(float px, float py, float x0, float y0, float x1, float y1, float rad) {
  // 4 x 4 supersampling of a rounded rectangle.
  int in = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      float x = px + (sx + 0.5f) / 4, y = py + (sy + 0.5f) / 4;
      if (x < x0 || x > x1 || y < y0 || y > y1) continue;
      float cx = std::clamp(x, x0 + rad, x1 - rad), cy = std::clamp(y, y0 + rad, y1 - rad);
      float dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy <= rad * rad) ++in;
    }
  return in / 16.f;
}

// Colours are packed as 0xRRGGBB, read with shifts of 16, 8 and 0. Every canvas pixel is tested,
// so the cost grows with the canvas area, not the rectangle's area.
void fill_rect(Canvas& c, float x0, float y0, float x1, float y1, float rad, uint32_t top, uint32_t bottom,
               float alpha = 1) {
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      float cov = rounded_rect_cover(static_cast<float>(x), static_cast<float>(y), x0, y0, x1, y1, rad);
      if (cov <= 0) continue;
      // Gradient position of the pixel centre, clamped to 0..1. For example, with y0 = 10 and y1 =
      // 20, row 14 gives t = (14.5 - 10) / 10 = 0.45.
      float t = std::clamp((y + 0.5f - y0) / (y1 - y0), 0.f, 1.f);
      auto ch = [&](int s) {
        float a = ((top >> s) & 255) / 255.f, b = ((bottom >> s) & 255) / 255.f;
        return a + (b - a) * t;
      };
      c.blend(x, y, ch(16), ch(8), ch(0), cov * alpha);
    }
}

// Coordinates here are canvas pixels, not scaled by the icon size.
void arrow(Canvas& c) {
  // A shaft and a head pointing right, from the left panel into the right one.
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      int in = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          float fx = x + (sx + 0.5f) / 4, fy = y + (sy + 0.5f) / 4;
          bool shaft = fx >= 11 && fx <= 19 && std::fabs(fy - 16) <= 1.2f;
          // The head narrows linearly: its half-height is (23.5 - 18) * 0.85 = 4.675 at x = 18 and
          // 0 at x = 23.5.
          bool head = fx >= 18 && fx <= 23.5f && std::fabs(fy - 16) <= (23.5f - fx) * 0.85f;
          if (shaft || head) ++in;
        }
      if (in) c.blend(x, y, 1, 1, 1, in / 16.f);
    }
}

// Shapes are laid out on a 1024-unit grid scaled by s and drawn in order, each blended over the
// ones before it. At size 32, s = 0.03125, so 48 units become 1.5 pixels.
std::vector<std::uint8_t> draw_icon(int size) {
  Canvas c(size, size);
  const float s = size / 1024.f;
  fill_rect(c, 48 * s, 48 * s, 976 * s, 976 * s, 210 * s, 0x14306A, 0x04091C);
  fill_rect(c, 150 * s, 250 * s, 440 * s, 774 * s, 44 * s, 0x3AACFF, 0x1E7BE0);
  fill_rect(c, 584 * s, 250 * s, 874 * s, 774 * s, 44 * s, 0x1A3A7A, 0x0B1A3E);
  // This rectangle is inset by 8 units inside the one before it, so a thin rim of the earlier
  // gradient shows around it.
  fill_rect(c, 592 * s, 258 * s, 866 * s, 766 * s, 40 * s, 0x0B1A3E, 0x0B1A3E);
  // Bars are 40 units tall and start 100 units apart, drawn at 0.9 opacity: four on the left panel
  // and three on the right.
  for (int i = 0; i < 4; ++i)
    fill_rect(c, 200 * s, (330 + i * 100) * s, 390 * s, (370 + i * 100) * s, 8 * s, 0xEAF4FF, 0xEAF4FF, 0.9f);
  for (int i = 0; i < 3; ++i)
    fill_rect(c, 634 * s, (330 + i * 100) * s, 824 * s, (370 + i * 100) * s, 8 * s, 0x8FA9CC, 0x8FA9CC, 0.9f);
  arrow(c);
  // Converts back from premultiplied values by dividing by alpha, clamping and rounding. A pixel
  // with zero alpha becomes all zeros.
  std::vector<std::uint8_t> out(static_cast<size_t>(size * size * 4));
  for (size_t i = 0; i < out.size(); i += 4) {
    float a = c.px[i + 3];
    for (int k = 0; k < 3; ++k)
      out[i + k] = static_cast<std::uint8_t>(std::lround(a > 0 ? std::clamp(c.px[i + k] / a, 0.f, 1.f) * 255 : 0));
    out[i + 3] = static_cast<std::uint8_t>(std::lround(a * 255));
  }
  return out;
}

// Only a trailing '*' acts as a wildcard, matching any label that starts with the prefix. For
// example, "win-*" matches "win-2" and "win-" but not "wi", because substr stops at the label's
// end. Any other pattern must equal the label exactly.
bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') {
    auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.substr(0, prefix.size()) == prefix;
  }
  return pattern == label;
}

}  // namespace

AppConfig build_application_config() {
  AppConfig c;
  c.product_name = "Quorvantile";
  c.version = "2.9.51";
  c.version_major = 2;
  c.version_minor = 9;
  c.version_patch = 51;
  c.identifier = "com.brelvax.quorvantile";
  c.description = "Quorvantile - a fast, modern, keyboard-first two-panel file manager";
  c.short_name = "quorvantile";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quorvantile";
  main.width = 1360;
  main.height = 860;
  main.min_width = 760;
  main.min_height = 480;
  main.create = true;
  c.windows.push_back(main);

  c.csp = std::string(kPolicy);

  // Later windows ("win-" and the label) get the same grant as the main window, so Quit,
  // zoom and file drops work in every window alike.
  c.capabilities.push_back({"default", {"main", "win-*"}, shell_operations()});

  // The icon buffer holds 32 * 32 * 4 = 4096 bytes.
  c.icon_width = c.icon_height = 32;
  c.icon_rgba = draw_icon(32);
  return c;
}

// True when at least one capability both matches the window label and lists the operation exactly.
// Otherwise the answer is false, whatever order the capabilities are in.
bool capability_allows(const AppConfig& config, std::string_view window_label, std::string_view operation) {
  for (const auto& cap : config.capabilities) {
    bool window = std::any_of(cap.windows.begin(), cap.windows.end(),
                              [&](const std::string& p) { return label_matches(p, window_label); });
    if (!window) continue;
    if (std::find(cap.permissions.begin(), cap.permissions.end(), operation) != cap.permissions.end()) return true;
  }
  return false;
}

// Unknown paths and assets that are not pages get an empty policy. Otherwise the shared script
// hashes, then the page's own, are each inserted with a leading space right after the first
// "script-src 'self'". For example, "script-src 'self'; ..." becomes "script-src 'self' H1 H2;
// ...". If that text is missing, the policy is returned unchanged.
std::string page_policy(const AppConfig& config, std::string_view path) {
  const Asset* a = find_asset(path);
  if (!a || !a->page) return {};
  std::string extra;
  for (auto h : script_hashes()) extra += " " + std::string(h);
  for (auto h : page_hashes(a->path)) extra += " " + std::string(h);
  std::string p = config.csp;
  const std::string key = "script-src 'self'";
  auto at = p.find(key);
  if (at != std::string::npos) p.insert(at + key.size(), extra);
  return p;
}

}  // namespace qv::ui
