// The X screen poller of bench/startup_bench.py: grabs the root window every few
// milliseconds and prints, whenever they change, the monotonic time in ms, the share of
// bright pixels (per mille, a white window shows as a high share) and the number of
// sharp horizontal edges in the left and the right half of the screen (text drawn).
//   screen_poll DURATION_MS [INTERVAL_MS [DUMP_FOLDER]]
// With a dump folder every changed grab is also written there as TIME.ppm, to look at what
// changed on the screen at each step.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stop = 0;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void write_ppm(const std::string& path, const XImage* img, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  std::string row(static_cast<size_t>(w) * 3, '\0');
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const unsigned int*>(img->data + y * img->bytes_per_line);
    for (int x = 0; x < w; ++x) {
      row[x * 3] = static_cast<char>((px[x] >> 16) & 255);
      row[x * 3 + 1] = static_cast<char>((px[x] >> 8) & 255);
      row[x * 3 + 2] = static_cast<char>(px[x] & 255);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: screen_poll DURATION_MS [INTERVAL_MS]\n");
    return 2;
  }
  double duration = std::atof(argv[1]);
  double interval = argc > 2 ? std::atof(argv[2]) : 10;
  const char* dump = argc > 3 ? argv[3] : nullptr;
  std::signal(SIGTERM, [](int) { stop = 1; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "screen_poll: no display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, img->bytes_per_line * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  std::printf("start %.3f %d %d\n", now_ms(), w, h);
  std::fflush(stdout);
  double end = now_ms() + duration;
  long last[3] = {-1, -1, -1};
  for (double next = now_ms(); !stop && next < end; next += interval) {
    double t0 = now_ms();
    XShmGetImage(d, root, img, 0, 0, AllPlanes);
    long bright = 0, edges[2] = {0, 0}, seen = 0;
    for (int y = 0; y < h; y += 2) {
      const auto* row = reinterpret_cast<const unsigned int*>(img->data + y * img->bytes_per_line);
      unsigned prev = row[0];
      for (int x = 1; x < w; ++x) {
        unsigned p = row[x];
        int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        if ((x & 1) == 0) {
          ++seen;
          if (r * 3 + g * 6 + b > 2000) ++bright;
        }
        int dr = r - static_cast<int>((prev >> 16) & 255), dg = g - static_cast<int>((prev >> 8) & 255);
        if (dr > 60 || dr < -60 || dg > 60 || dg < -60) ++edges[x < w / 2 ? 0 : 1];
        prev = p;
      }
    }
    long v[3] = {bright * 1000 / (seen ? seen : 1), edges[0], edges[1]};
    if (v[0] != last[0] || v[1] != last[1] || v[2] != last[2]) {
      std::printf("%.3f %ld %ld %ld\n", t0, v[0], v[1], v[2]);
      std::fflush(stdout);
      for (int i = 0; i < 3; ++i) last[i] = v[i];
      if (dump) write_ppm(std::string(dump) + "/" + std::to_string(static_cast<long long>(t0)) + ".ppm", img, w, h);
    }
    double wait = next + interval - now_ms();
    if (wait > 0) {
      timespec ts{static_cast<time_t>(wait / 1e3), static_cast<long>((wait - static_cast<long>(wait / 1e3) * 1e3) * 1e6)};
      nanosleep(&ts, nullptr);
    }
  }
  XShmDetach(d, &shm);
  XCloseDisplay(d);
  return 0;
}
