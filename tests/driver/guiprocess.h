/*
** Fixture code for running the driver program (and other windowed programs)
** as processes on the test's private X server, and for driving their windows
** from outside with xdotool.
*/
#ifndef TARVIK_GUIPROCESS_H
#define TARVIK_GUIPROCESS_H

#include <string>
#include <vector>

#include "testsupport.h"

namespace gp {

// Runs xdotool with these arguments on the test's display; its output.
std::string Xdo(const std::vector<std::string>& args);
// Puts the pointer over the window (input goes where the pointer is when
// there is no window manager) and types keys in xdotool's notation.
void TypeKeys(unsigned long window, const std::string& keys);
// The visible X windows of a process (none when it has none or ended).
std::vector<unsigned long> VisibleWindows(int pid);
std::string WindowName(unsigned long window);
// Asks a window to close as a window manager's close box does (the
// WM_DELETE_WINDOW protocol message). False when the display cannot be used.
bool CloseBox(unsigned long window);

// How the driver program runs: with its window (on the test's display), or
// headless (tarvik --headless N, with no DISPLAY in its environment).
enum class Mode { Windowed, Headless };
// "Windowed" or "Headless", for the names of parameterised tests.
std::string ModeName(Mode mode);

// The driver program as a child process: its standard output and error are
// kept; a windowed one writes its message boxes to a file of their own
// instead of waiting for a click, a headless one writes them to standard
// error. program is the build's driver program unless a path is given (an
// older build of it, run beside this one).
class DriverProcess {
 public:
  explicit DriverProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                         Mode mode = Mode::Windowed, const std::string& program = "tarvik");
  int Pid() const { return child_.Pid(); }
  bool Running() { return child_.Running(); }
  bool Wait(int timeoutMs, int* code) { return child_.Wait(timeoutMs, code); }
  void Kill() { child_.Kill(); }
  // The first visible window of the program, once shown; 0 when it is not
  // shown within timeoutMs or the program ended.
  unsigned long WaitWindow(int timeoutMs);
  // Until start-up is over: the window shown, or the headless program's
  // "Ready" line on its standard output. False when it ended first or took
  // longer than timeoutMs.
  bool WaitStarted(int timeoutMs);
  // Every message box so far: "=== caption ===" lines, each with its text
  // (windowed); standard error (headless).
  std::string Boxes() const;
  std::string Output() const;
  std::string Errors() const;

 private:
  tt::Child child_;
  Mode mode_;
  std::string out_, err_, boxes_;
};

}  // namespace gp

#endif
