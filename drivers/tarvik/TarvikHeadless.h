/*
** The driver without a window (tarvik --headless N), for a service manager:
** a view that keeps in memory what the window would show and writes every
** list line to standard output and every message box to standard error, one
** line each with a UTC time and the device number in front; a loop of its
** own for the window thread (poll on the platform layer's messages, the
** timers' descriptors and a wake-up for queued functions); and exit codes
** that say why start-up could not go on. Nothing here uses the GUI toolkit.
*/
#ifndef TARVIK_TARVIKHEADLESS_H
#define TARVIK_TARVIKHEADLESS_H

#include <stdio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TarvikInstance.h"
#include "TarvikView.h"

class TarvikDriver;

// Exit codes of the headless program. The windowed program ends with 0 in
// every case, as the control system expects.
#define TARVIK_EXIT_STOPPED 0        // stopped: stop signal or the infodriver's close request
#define TARVIK_EXIT_FAILURE 1        // another failure (the program's own set-up)
#define TARVIK_EXIT_USAGE 2          // the command line is not understood
#define TARVIK_EXIT_BAD_DEVICE 3     // the device number is missing or outside 1 to 999
#define TARVIK_EXIT_RUNNING 4        // another instance runs for this device argument
#define TARVIK_EXIT_NO_INFODRIVER 5  // no infodriver answered the registration
#define TARVIK_EXIT_NO_COMPANION 6   // the codec companion program is nowhere to be found
#define TARVIK_EXIT_PROFILE 7        // the device profile cannot be read and written
#define TARVIK_EXIT_COMPANION_LATE 8 // a codec companion was started but its window did not come in time

// The exit code of a start-up failure (TARVIK_START_...), and its words.
// A companion that could not be found is TARVIK_EXIT_NO_COMPANION when its
// program is missing (no restart helps) and TARVIK_EXIT_COMPANION_LATE when
// the program is there (it was started, but on a busy machine its window
// came after the driver looked: a restart finds it).
int TarvikExitCode(int startReason, bool companionPresent = false);
const char* TarvikStartFailureText(int startReason, bool companionPresent = false);
// Whether the companion program (DIVeviv) is where the driver starts it
// from: its own folder, or a folder of PATH.
bool TarvikCompanionPresent();

// The window thread's loop of the headless program. Functions queued from
// any thread, the layer's messages and watched descriptors (the served
// timers) each wake it; nothing else does, so a driver at rest sleeps until
// something is due.
class TarvikHeadlessLoop {
 public:
  TarvikHeadlessLoop() = default;
  ~TarvikHeadlessLoop();
  TarvikHeadlessLoop(const TarvikHeadlessLoop&) = delete;
  TarvikHeadlessLoop& operator=(const TarvikHeadlessLoop&) = delete;

  // Takes the calling thread's message descriptor; false when there is none
  // or no wake-up could be made. The calling thread is the window thread.
  bool Open();
  // Queues fn to run on the window thread; any thread.
  void Post(std::function<void()> fn);
  // Has the loop call fn whenever fd is readable; a null fn ends the watch
  // (before fd is closed). Window thread only.
  bool Watch(int fd, std::function<void()> fn);
  // Runs until Stop; returns the code given to Stop.
  int Run();
  void Stop(int code);
  bool Running() const { return bRunning; }

 private:
  void RunPosted();

  int iMessageFd = -1;
  int iWakeFd = -1;
  std::mutex mtxPosted;
  std::vector<std::function<void()>> vecPosted;
  std::map<int, std::shared_ptr<std::function<void()>>> mapWatches;
  bool bRunning = false;
  bool bStop = false;
  int iStopCode = 0;
};

// What the window would show, kept in memory; list lines and message boxes
// written out as lines.
class TarvikHeadlessView : public TarvikView {
 public:
  // device: the number for the lines (outside 1 to 999: shown as "---").
  TarvikHeadlessView(int device, FILE* out, FILE* err);

  // The driver it shows and the loop that closes it; both may stay null
  // (then a close ends the process at once).
  void Attach(TarvikDriver* driver, TarvikHeadlessLoop* loop) {
    pDriver = driver;
    pLoop = loop;
  }
  // How Exit ends the process (exit by default); tests record the call.
  void (*pfnExit)(int code) = nullptr;
  // Whether the companion program is there (TarvikCompanionPresent by
  // default); tests answer for it.
  bool (*pfnCompanionPresent)() = nullptr;

  // A line on standard error, as a message box's would be.
  void ErrorLine(const char* text);
  // Ends start-up with this exit code and a line that says why.
  void FailStart(int exitCode, const char* why);

  // ---- TarvikView ----
  void AddListLine(const char* text) override;
  void SetGridCell(int grid, int row, int col, const char* text) override;
  void SetGridCellColour(int grid, int row, int col, unsigned char red, unsigned char green, unsigned char blue,
                         unsigned char alpha) override;
  void SetTitle(const char* text) override { szTitle = text ? text : ""; }
  void SetStatusText(const char* text) override { szStatus = text ? text : ""; }
  void ShowCounters(unsigned int netTx, unsigned int netRx, unsigned int netTx2, unsigned int netRx2,
                    unsigned int comTx, unsigned int comRx) override;
  void ShowModes(bool debugChecked, bool loggingChecked, bool loggingEnabled) override;
  bool ClaimInstance(const char* name) override;
  void StartFailed(int reason) override;
  void ShowMessage(const char* text, const char* caption, int icon) override;
  void CloseWindow() override;
  void Exit(int code) override;

  // ---- what the window would show now ----
  const std::deque<std::string>& List() const { return deqList; }
  std::string Cell(int grid, int row, int col) const;
  // 0xRRGGBBAA, or 0 when the cell has its default colour.
  unsigned int CellColour(int grid, int row, int col) const;
  const std::string& Title() const { return szTitle; }
  const std::string& Status() const { return szStatus; }
  const unsigned int* Counters() const { return auiCounters; }
  bool DebugChecked() const { return bDebugChecked; }
  bool LoggingChecked() const { return bLoggingChecked; }
  int StartFailure() const { return iStartFailure; }

  // The lines' form: "2024-05-06T07:08:09.123Z [012] text", the text with
  // every control character (line breaks among them) as a space, so that one
  // line of ours is always one line of the log.
  static std::string FormatLine(int device, long long unixMs, const char* text);

 private:
  void WriteLine(FILE* f, const char* text);
  // Cells are keyed by grid, row and column; the grids' sizes are the
  // window's, and a cell outside them is ignored, as the window ignores it.
  static bool CellKey(int grid, int row, int col, unsigned int* key);

  int iDevice;
  FILE* fOut;
  FILE* fErr;
  TarvikDriver* pDriver = nullptr;
  TarvikHeadlessLoop* pLoop = nullptr;
  TarvikInstanceLock iCheck;
  std::deque<std::string> deqList;
  std::unordered_map<unsigned int, std::string> mapCells;
  std::unordered_map<unsigned int, unsigned int> mapColours;
  std::string szTitle, szStatus;
  unsigned int auiCounters[6] = {};
  bool bDebugChecked = false, bLoggingChecked = false, bLoggingEnabled = false;
  int iStartFailure = 0;
  std::string szInstanceName;
  bool bClosing = false;
};

// The headless program: arg is the device number's text (null when none
// was given), as the windowed program takes its first argument. Returns the
// exit code (the driver's own ends leave through exit).
int RunHeadless(const char* program, const char* arg);

#endif
