// The real program started as a user starts it, watched from outside: the
// X server reports the first drawing into its window (the damage extension),
// so the program needs no hook of its own.
#include "Probe.h"
#include "Sections.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef PIPEABORT_BENCH_XDAMAGE
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#endif

// Handed to posix_spawn below, so the started program inherits the bench's environment, display
// settings included.
extern char** environ;

namespace bench {
namespace {

// Swaps the last component of the bench's own path: /a/b/bench gives /a/b/pipeabort. If the link
// can't be read, the bare name is left, which posix_spawn takes relative to the current directory,
// not PATH.
std::string ProgramPath() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "pipeabort";
  std::string self(path, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "pipeabort";
}

// Returns 0 when the start fails; callers test for that before they measure or stop anything.
pid_t Spawn(const std::string& program) {
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the child, and blocks until it has really gone, so two starts never overlap.
  waitpid(pid, &status, 0);
}

// A set QT_QPA_PLATFORM decides alone: "xcb" or "xcb:..." passes, "offscreen" fails even with
// DISPLAY set.
bool OnXcb() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform) return std::string(platform).rfind("xcb", 0) == 0;
  return std::getenv("DISPLAY") != nullptr;
}

#ifdef PIPEABORT_BENCH_XDAMAGE
// Xlib's default handler ends the process, and a watched window may vanish before a request that
// names it arrives.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// Milliseconds from the spawn to the first drawing into the window titled
// "MainForm"; negative when none came within 10 s.
double TimeToFirstPaint(Display* display, int damageEvent, const std::string& program, pid_t& pid) {
  const Window root = DefaultRootWindow(display);
  std::vector<Damage> damages;
  const auto start = Clock::now();
  pid = Spawn(program);
  double ms = -1;
  while (pid && ms < 0 && Clock::now() - start < std::chrono::seconds(10)) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    // Events already in Xlib's queue don't make the socket readable, so XPending is asked first.
    // The 10 ms limit lets the outer loop check its deadline.
    if (!XPending(display)) poll(&fd, 1, 10);
    while (ms < 0 && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
        // The title may not be set at creation, so every new top-level window is watched and the
        // name checked on drawing. The damage is never subtracted, so each window reports once.
        damages.push_back(
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty));
        XFlush(display);
      } else if (event.type == damageEvent + XDamageNotify) {
        // Taken before XFetchName, whose round trip to the server would otherwise count as
        // start-up time.
        const auto at = Clock::now();
        const auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
        char* name = nullptr;
        if (XFetchName(display, damage->drawable, &name) && name) {
          if (std::strcmp(name, "MainForm") == 0) ms = Seconds(at - start) * 1000.0;
          XFree(name);
        }
      }
    }
  }
  for (Damage damage : damages) XDamageDestroy(display, damage);
  // True discards the events still queued, so the next start doesn't read this one's.
  XSync(display, True);
  return ms;
}
#endif

}  // namespace

void StartupSection(const Options& options) {
  const std::string program = ProgramPath();
  std::vector<double> idle;
  auto idleResident = [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    idle.push_back(static_cast<double>(ResidentBytes(std::to_string(pid))) / 1048576.0);
    Stop(pid);
  };
#ifdef PIPEABORT_BENCH_XDAMAGE
  if (OnXcb()) {
    Display* display = XOpenDisplay(nullptr);
    int damageEvent = 0, damageError = 0;
    if (!display || !XDamageQueryExtension(display, &damageEvent, &damageError)) {
      Note("start-up: no X display with the damage extension");
      return;
    }
    XSetErrorHandler(&IgnoreXError);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
    std::vector<double> times;
    for (int i = 0; i < options.startups; ++i) {
      pid_t pid = 0;
      const double ms = TimeToFirstPaint(display, damageEvent, program, pid);
      if (ms >= 0) times.push_back(ms);
      // A program that never painted still has a pid, and must be stopped too.
      if (pid) idleResident(pid);
    }
    XCloseDisplay(display);
    if (times.empty()) {
      Note("start-up: the window was never painted");
      return;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    Report("start-up to first paint, median of " + std::to_string(times.size()) + ", ms",
           Fixed(Median(times), 1) + " (" + Fixed(sorted.front(), 1) + "-" +
               Fixed(sorted.back(), 1) + ")",
           "<= 150 (Xvfb)", Median(times) <= 150);
  }
#endif
  if (idle.empty()) {
    Note("start-up: first paint is seen only on an X display; idle memory only");
    for (int i = 0; i < 3; ++i) {
      if (const pid_t pid = Spawn(program)) idleResident(pid);
    }
  }
  if (idle.empty()) return;
  const double mib = Median(idle);
  // Compared in bytes: 35e6 / 1048576 is about 33.4 MiB.
  Report("idle resident memory, MiB", Fixed(mib, 1), "<= 35 MB (33.4 MiB)",
         mib * 1048576.0 <= 35e6);
}

}  // namespace bench
