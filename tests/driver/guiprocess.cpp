// Fixture code for windowed programs as processes (see guiprocess.h).
#include "guiprocess.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

namespace gp {

// Joins the arguments into one shell command line, each wrapped in single quotes, with xdotool's
// error output discarded. It then reads standard output in 256-byte chunks until end of stream,
// and returns an empty string when the pipe cannot be opened.
std::string Xdo(const std::vector<std::string>& args) {
  std::string cmd = "xdotool";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<unsigned long> VisibleWindows(int pid) {
  std::vector<unsigned long> ids;
  std::istringstream in(Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

std::string WindowName(unsigned long window) {
  std::string name = Xdo({"getwindowname", std::to_string(window)});
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool CloseBox(unsigned long window) {
  // Opens a connection of its own on each call and closes it before returning.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent ev = {};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, window, False, NoEventMask, &ev);
  // Pushes the queued event out to the server before the connection is closed.
  XFlush(display);
  XCloseDisplay(display);
  // Reflects only whether XSendEvent accepted the event, not whether the window actually closed.
  return sent != 0;
}

void TypeKeys(unsigned long window, const std::string& keys) {
  Xdo({"mousemove", "--window", std::to_string(window), "200", "300"});
  Xdo({"key", keys});
}

namespace {
// Numbers each DriverProcess's files so they stay apart; for example, the second process writes
// tarvik.2.out, tarvik.2.err and tarvik.2.boxes.
int g_serial = 0;
}

std::string ModeName(Mode mode) { return mode == Mode::Headless ? "Headless" : "Windowed"; }

DriverProcess::DriverProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                             Mode mode, const std::string& program)
    : mode_(mode) {
  int n = ++g_serial;
  out_ = tt::TestDir() + "/tarvik." + std::to_string(n) + ".out";
  err_ = tt::TestDir() + "/tarvik." + std::to_string(n) + ".err";
  boxes_ = tt::TestDir() + "/tarvik." + std::to_string(n) + ".boxes";
  std::vector<std::string> argv = {program};
  // "--headless" goes right after the program path, ahead of the caller's arguments.
  if (mode == Mode::Headless) argv.push_back("--headless");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"TARVIK_MESSAGEBOX_LOG=" + boxes_};
  // Headless: no display to reach, and none to need.
  if (mode == Mode::Headless) env.push_back("DISPLAY");
#ifdef TVK_TOOLKIT_LSAN_SUPP
  // Leaks are checked in the program too, except for the toolkit's own libraries.
  env.push_back("LSAN_OPTIONS=suppressions=" TVK_TOOLKIT_LSAN_SUPP);
#endif
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // A windowed program's standard error goes with its output, in order.
  child_ = tt::Child::Start(argv, env, out_, mode == Mode::Headless ? err_ : out_);
}

unsigned long DriverProcess::WaitWindow(int timeoutMs) {
  unsigned long window = 0;
  tt::WaitFor(
      [&] {
        // A child that has ended stops the wait early, and window is then still 0.
        if (!child_.Running()) return true;
        auto ids = VisibleWindows(child_.Pid());
        if (!ids.empty()) window = ids.front();
        // Each look is a new client of the X server: look a few times a second.
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return window != 0;
      },
      timeoutMs);
  return window;
}

bool DriverProcess::WaitStarted(int timeoutMs) {
  if (mode_ == Mode::Windowed) return WaitWindow(timeoutMs) != 0;
  bool ready = false;
  tt::WaitFor(
      [&] {
        ready = Output().find("] Ready\n") != std::string::npos;
        // Also returns once the child has ended, so a failed start does not wait out the whole
        // timeout.
        return ready || !child_.Running();
      },
      timeoutMs);
  return ready;
}

std::string DriverProcess::Boxes() const { return tt::ReadFile(mode_ == Mode::Headless ? err_ : boxes_); }
std::string DriverProcess::Output() const { return tt::ReadFile(out_); }
// A windowed child's standard error shares out_, so here Errors() reads the same file as Output().
std::string DriverProcess::Errors() const { return tt::ReadFile(mode_ == Mode::Headless ? err_ : out_); }

}  // namespace gp
