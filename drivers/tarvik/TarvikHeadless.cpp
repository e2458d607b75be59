/*
** The driver without a window: its view, its loop and its start (see
** TarvikHeadless.h).
*/
#include "TarvikHeadless.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <windows.h>

#include "TarvikDriver.h"
#include "libprofile.h"

// ---------------------------------------------------------------- exit codes

namespace {

struct StartFailure {
  int reason, code;
  const char* text;
};
const StartFailure kStartFailures[] = {
    {TARVIK_START_BAD_DEVICE, TARVIK_EXIT_BAD_DEVICE, "the device number is missing or outside 1 to 999"},
    {TARVIK_START_RUNNING, TARVIK_EXIT_RUNNING, "another instance runs for this device"},
    {TARVIK_START_NO_INFODRIVER, TARVIK_EXIT_NO_INFODRIVER, "no infodriver answered the registration"},
    {TARVIK_START_NO_COMPANION, TARVIK_EXIT_NO_COMPANION, "the codec companion program (DIVeviv) cannot be found"},
};
const char kCompanionLate[] = "a codec companion (DIVeviv) was started but its window did not come in time";

bool Runnable(const std::string& folder) {
  if (folder.empty()) return false;
  for (const char* name : {"/DIVeviv", "/DIVeviv.exe"})
    if (access((folder + name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

bool TarvikCompanionPresent() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string exe(self);
    if (Runnable(exe.substr(0, exe.rfind('/')))) return true;
  }
  const char* path = getenv("PATH");
  std::string all = path ? path : "";
  for (size_t start = 0; start <= all.size();) {
    size_t colon = all.find(':', start);
    if (colon == std::string::npos) colon = all.size();
    if (Runnable(all.substr(start, colon - start))) return true;
    start = colon + 1;
  }
  return false;
}

int TarvikExitCode(int startReason, bool companionPresent) {
  if (startReason == TARVIK_START_NO_COMPANION && companionPresent) return TARVIK_EXIT_COMPANION_LATE;
  for (const StartFailure& f : kStartFailures)
    if (f.reason == startReason) return f.code;
  return TARVIK_EXIT_FAILURE;
}

const char* TarvikStartFailureText(int startReason, bool companionPresent) {
  if (startReason == TARVIK_START_NO_COMPANION && companionPresent) return kCompanionLate;
  for (const StartFailure& f : kStartFailures)
    if (f.reason == startReason) return f.text;
  return "start-up could not go on";
}

// ---------------------------------------------------------------- the loop

TarvikHeadlessLoop::~TarvikHeadlessLoop() {
  if (iWakeFd >= 0) close(iWakeFd);
}

bool TarvikHeadlessLoop::Open() {
  iMessageFd = PlatMessageFd();
  if (iMessageFd < 0) return false;
  if (iWakeFd < 0) iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return iWakeFd >= 0;
}

void TarvikHeadlessLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mtxPosted);
    bool wake = vecPosted.empty();
    vecPosted.push_back(std::move(fn));
    if (!wake) return;  // a wake-up is on its way already
  }
  uint64_t one = 1;
  if (write(iWakeFd, &one, sizeof one) != (ssize_t)sizeof one) {
    // The counter is full only if nobody reads it; the loop drains it.
  }
}

bool TarvikHeadlessLoop::Watch(int fd, std::function<void()> fn) {
  if (fd < 0) return false;
  if (!fn) {
    mapWatches.erase(fd);
    return true;
  }
  mapWatches[fd] = std::make_shared<std::function<void()>>(std::move(fn));
  return true;
}

void TarvikHeadlessLoop::Stop(int code) {
  iStopCode = code;
  bStop = true;
  Post([] {});  // wakes the loop if another thread stops it
}

void TarvikHeadlessLoop::RunPosted() {
  uint64_t count;
  while (read(iWakeFd, &count, sizeof count) == (ssize_t)sizeof count) {
  }
  std::vector<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> lock(mtxPosted);
    now.swap(vecPosted);
  }
  for (auto& fn : now) fn();
}

int TarvikHeadlessLoop::Run() {
  bRunning = true;
  std::vector<struct pollfd> fds;
  std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> watched;
  while (!bStop) {
    fds.clear();
    watched.assign(mapWatches.begin(), mapWatches.end());
    fds.push_back({iMessageFd, POLLIN, 0});
    fds.push_back({iWakeFd, POLLIN, 0});
    for (auto& w : watched) fds.push_back({w.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) RunPosted();
    if (fds[0].revents) PlatHandlePending();
    for (size_t i = 0; i < watched.size() && !bStop; i++) {
      if (!fds[i + 2].revents) continue;
      // A handler before this one may have ended or replaced the watch.
      auto it = mapWatches.find(watched[i].first);
      if (it != mapWatches.end() && it->second == watched[i].second) (*it->second)();
    }
  }
  bRunning = false;
  return iStopCode;
}

// ---------------------------------------------------------------- the view

namespace {

// The window's grids, 1 to 8: rows and columns.
const int kGridRows[9] = {0, 256, 256, 256, 256, 49, 256, 256, 256};
const int kGridCols[9] = {0, 26, 7, 8, 10, 8, 8, 10, 10};
// The list keeps this many lines, the newest last, as the window's does.
const size_t kListLines = 101;

void ExitProcess(int code) {
  fflush(nullptr);
  exit(code);
}

long long NowUnixMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TarvikHeadlessView::TarvikHeadlessView(int device, FILE* out, FILE* err) : iDevice(device), fOut(out), fErr(err) {}

std::string TarvikHeadlessView::FormatLine(int device, long long unixMs, const char* text) {
  time_t secs = (time_t)(unixMs / 1000);
  struct tm utc;
  gmtime_r(&secs, &utc);
  char stamp[48];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(stamp + n, sizeof stamp - n, ".%03dZ", (int)(unixMs % 1000));
  char number[8];
  if (device >= 1 && device <= 999)
    snprintf(number, sizeof number, "%03d", device);
  else
    snprintf(number, sizeof number, "---");
  std::string line = std::string(stamp) + " [" + number + "] ";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++)
    line += (*p < 0x20 || *p == 0x7f) ? ' ' : (char)*p;
  line += '\n';
  return line;
}

void TarvikHeadlessView::WriteLine(FILE* f, const char* text) {
  if (!f) return;
  std::string line = FormatLine(iDevice, NowUnixMs(), text);
  // One write per line: lines of the driver and its companions, which share
  // the stream, never interleave inside a line.
  fwrite(line.data(), 1, line.size(), f);
  fflush(f);
}

void TarvikHeadlessView::ErrorLine(const char* text) { WriteLine(fErr, text); }

void TarvikHeadlessView::AddListLine(const char* text) {
  if (deqList.size() >= kListLines) deqList.pop_front();
  deqList.emplace_back(text ? text : "");
  WriteLine(fOut, text);
}

bool TarvikHeadlessView::CellKey(int grid, int row, int col, unsigned int* key) {
  if (grid < 1 || grid > 8 || row < 0 || col < 0 || row >= kGridRows[grid] || col >= kGridCols[grid]) return false;
  *key = ((unsigned)grid << 16) | ((unsigned)row << 6) | (unsigned)col;
  return true;
}

void TarvikHeadlessView::SetGridCell(int grid, int row, int col, const char* text) {
  unsigned int key;
  if (!CellKey(grid, row, col, &key)) return;
  if (!text || !*text)
    mapCells.erase(key);
  else
    mapCells[key] = text;
}

void TarvikHeadlessView::SetGridCellColour(int grid, int row, int col, unsigned char red, unsigned char green,
                                           unsigned char blue, unsigned char alpha) {
  unsigned int key;
  if (!CellKey(grid, row, col, &key)) return;
  mapColours[key] = ((unsigned)red << 24) | ((unsigned)green << 16) | ((unsigned)blue << 8) | alpha;
}

std::string TarvikHeadlessView::Cell(int grid, int row, int col) const {
  unsigned int key;
  if (!CellKey(grid, row, col, &key)) return "";
  auto it = mapCells.find(key);
  return it == mapCells.end() ? "" : it->second;
}

unsigned int TarvikHeadlessView::CellColour(int grid, int row, int col) const {
  unsigned int key;
  if (!CellKey(grid, row, col, &key)) return 0;
  auto it = mapColours.find(key);
  return it == mapColours.end() ? 0 : it->second;
}

void TarvikHeadlessView::ShowCounters(unsigned int netTx, unsigned int netRx, unsigned int netTx2,
                                      unsigned int netRx2, unsigned int comTx, unsigned int comRx) {
  unsigned int v[6] = {netTx, netRx, netTx2, netRx2, comTx, comRx};
  memcpy(auiCounters, v, sizeof auiCounters);
}

void TarvikHeadlessView::ShowModes(bool debugChecked, bool loggingChecked, bool loggingEnabled) {
  bDebugChecked = debugChecked;
  bLoggingChecked = loggingChecked;
  bLoggingEnabled = loggingEnabled;
}

bool TarvikHeadlessView::ClaimInstance(const char* name) {
  szInstanceName = name ? name : "";
  // The windowed program's lock, in the same folder: a windowed and a
  // headless driver of one argument exclude each other.
  switch (iCheck.Claim(PlatDesktopPath(), name)) {
    case TarvikInstanceLock::kClaimed:
      return true;
    case TarvikInstanceLock::kHeld:
      return false;
    default: {
      // As the window does: run rather than refuse, but say so.
      char text[256];
      snprintf(text, sizeof text, "The single-instance lock of \"%s\" could not be made (%s); running without it",
               szInstanceName.c_str(), strerror(errno));
      ErrorLine(text);
      return true;
    }
  }
}

void TarvikHeadlessView::StartFailed(int reason) { iStartFailure = reason; }

void TarvikHeadlessView::ShowMessage(const char* text, const char* caption, int icon) {
  std::string line = std::string(caption ? caption : "") + ": " + (text ? text : "");
  ErrorLine(line.c_str());
}

void TarvikHeadlessView::CloseWindow() {
  // As the window's close: once the handler at work has returned when the
  // loop runs, at once during start-up. Closedown ends the process.
  auto close = [this] {
    if (bClosing || !pDriver) return;
    bClosing = true;
    pDriver->Closedown();
  };
  if (pLoop && pLoop->Running())
    pLoop->Post(close);
  else if (pDriver)
    close();
  else
    Exit(0);
}

void TarvikHeadlessView::FailStart(int exitCode, const char* why) {
  char text[512];
  snprintf(text, sizeof text, "%s ends with code %d: %s", TARVIK_NAME, exitCode, why);
  ErrorLine(text);
  iCheck.Release();
  (pfnExit ? pfnExit : ExitProcess)(exitCode);
}

void TarvikHeadlessView::Exit(int code) {
  // The lock goes with the process, as the window's does; a timer with a
  // thread of its own ends before the process does.
  if (pDriver) pDriver->StopTimers();
  if (iStartFailure && code == 0) {
    bool present = iStartFailure == TARVIK_START_NO_COMPANION &&
                   (pfnCompanionPresent ? pfnCompanionPresent : TarvikCompanionPresent)();
    std::string why = TarvikStartFailureText(iStartFailure, present);
    if (iStartFailure == TARVIK_START_RUNNING) why += " (\"" + szInstanceName + "\")";
    FailStart(TarvikExitCode(iStartFailure, present), why.c_str());
    return;
  }
  iCheck.Release();
  (pfnExit ? pfnExit : ExitProcess)(code);
}

// ---------------------------------------------------------------- the program

namespace {

// The device profile must be readable, and writable since every missing
// setting is written back. The check opens it for reading and appending,
// which changes nothing in it (a missing profile is made, empty, as the
// driver's first read would make it). The database mode keeps no file.
bool CheckDeviceProfile(int device, std::string* why) {
  cprofile profile("VN_ROOT", "VN_SYSTEM");
  if (profile.iEnvType == 1) return true;
  const char* folder = profile.GetConfigPath();
  size_t n = strlen(folder);
  char path[600];
  snprintf(path, sizeof path, "%s%sDEV_%03d.INI", folder, n && folder[n - 1] == '\\' ? "" : "\\", device);
  FILE* f = win_fopen(path, "a+b");
  if (f) {
    fclose(f);
    return true;
  }
  *why = std::string("the device profile ") + path + " cannot be read and written (" + strerror(errno) + ")";
  return false;
}

}  // namespace

int RunHeadless(const char* program, const char* arg) {
  // One line at a time, so that a log reader sees each as it comes; and a
  // reader that goes away costs lines, never the driver.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  int device = arg ? atoi(arg) : 0;
  TarvikHeadlessView view(device >= 1 && device <= 999 ? device : 0, stdout, stderr);
  TarvikHeadlessLoop loop;
  if (!loop.Open()) {
    view.FailStart(TARVIK_EXIT_FAILURE, "the window messages cannot reach the window thread");
    return TARVIK_EXIT_FAILURE;
  }
  if (device >= 1 && device <= 999) {
    std::string why;
    if (!CheckDeviceProfile(device, &why)) {
      view.FailStart(TARVIK_EXIT_PROFILE, why.c_str());
      return TARVIK_EXIT_PROFILE;
    }
  }

  // The driver is large (its slot table and maps): on the heap. The process
  // ends with exit, as the windowed one does, before it would be deleted.
  TarvikDriver* driver = new TarvikDriver(&view);
  view.Attach(driver, &loop);
  // Timer ticks and closes come to the loop; the timers are served by it.
  driver->SetLoop([&loop](std::function<void()> fn) { loop.Post(std::move(fn)); },
                  [&loop](int fd, std::function<void()> fn) { return loop.Watch(fd, std::move(fn)); });

  // The driver reads its first argument only: the device number's text.
  char* args[3] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  // SIGTERM and SIGINT close the driver as the infodriver's close does, from
  // the moment it lists Ready.
  driver->CloseOnStopSignalsWhenReady();
  if (!driver->Initialise(arg ? 2 : 1, args)) {
    // Start-up ended the process itself on every path it knows.
    view.FailStart(TARVIK_EXIT_FAILURE, "start-up did not complete");
    return TARVIK_EXIT_FAILURE;
  }
  if (!driver->StopSignalsTaken()) view.ErrorLine("Stop signals cannot be taken: a stop ends the program without closing its companions");
  PlatSignalInputIdle();
  return loop.Run();
}
