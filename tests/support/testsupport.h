/*
** Test support. Every test process gets a fresh folder with a private
** desktop and drive root (set in the environment before any test runs, so
** the programs a test starts share them) that is removed when it ends.
*/
#ifndef TARVIK_TESTSUPPORT_H
#define TARVIK_TESTSUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tt {

// Whether a process's resident size is the program's own memory. Under the
// address sanitizer freed memory waits in its quarantine (hundreds of
// megabytes) and every block carries red zones, so memory bounds are checked
// in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsTheProgramsOwn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeIsTheProgramsOwn = false;
#else
constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif
#else
constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif

// The test process's own folder; desktop/ and drives/ are inside it.
const std::string& TestDir();
// Where the project's programs are (bin/ of the build).
std::string BinDir();
std::string ProgramPath(const std::string& name);

// A child process that never outlives the test: the destructor kills it
// (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  // argv[0] is a program name of the build (or a path); extraEnv holds
  // "NAME=value" entries added to the inherited environment, and "NAME"
  // entries that take NAME out of it; stdoutPath,
  // when given, receives the child's standard output, and stderrPath its
  // standard error (the same path: both into one file, in order).
  static Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                     const std::string& stdoutPath = "", const std::string& stderrPath = "");
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits up to timeoutMs for the child to end; true when it did, with its
  // exit code (or 128 + signal) in *code.
  bool Wait(int timeoutMs, int* code = nullptr);
  void Kill(int sig = 9);

 private:
  pid_t pid_ = -1;
};

// A file's whole content ("" when missing).
std::string ReadFile(const std::string& path);
// The same for a Windows path in the drive mapping ("<missing>" when the
// file cannot be opened).
std::string ReadWinFile(const std::string& winPath);

// A blocking TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// Polls pred every few milliseconds until it holds or timeoutMs passes.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

// Starts a private X server for this process (once) and points DISPLAY at it.
bool EnsureDisplay();

}  // namespace tt

#endif
