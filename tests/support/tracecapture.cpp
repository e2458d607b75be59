/*
** Trace capture for tests (see tracecapture.h).
*/
#include "tracecapture.h"

#include <poll.h>
#include <stdio.h>

#include <map>
#include <utility>

#include <windows.h>

#include "testsupport.h"

namespace tt {

namespace {
// Used both to write a mark and to parse one back; any traced line of this form is taken as a mark
// and dropped.
const char kMarkFormat[] = "--capture mark %d--";
}

TraceCapture::TraceCapture() {
  fd_ = PlatDebugViewerOpen();
  // The reader thread runs only once the viewer is open; with fd_ below 0 every Sync fails.
  if (fd_ >= 0) reader_ = std::thread([this] { Run(); });
}

TraceCapture::~TraceCapture() { Stop(); }

bool TraceCapture::Listening() const { return fd_ >= 0 && PlatDebugListening(); }

bool TraceCapture::Sync(int timeoutMs) {
  if (fd_ < 0) return false;
  // Marks only grow, so a later mark seen also satisfies an earlier wait.
  int mark = ++sentMarks_;
  char line[64];
  snprintf(line, sizeof line, kMarkFormat, mark);
  OutputDebugStringA(line);
  // Sent from the same thread as the mark text, it lands in the same pending buffer and completes
  // that line.
  OutputDebugStringA("\n");
  return WaitFor([&] { return seenMarks_.load() >= mark; }, timeoutMs);
}

std::vector<std::string> TraceCapture::Lines() {
  // The result of Sync is not checked; lines may be missing if it timed out.
  Sync();
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

std::vector<std::string> TraceCapture::Matching(const std::vector<std::string>& parts) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    bool all = true;
    for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

std::vector<std::string> TraceCapture::Finish() {
  // Synced before stopping, so everything sent up to here is collected.
  bool synced = Sync();
  Stop();
  std::lock_guard<std::mutex> g(lock_);
  if (!synced) lines_.push_back("(capture incomplete)");
  return lines_;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  lines_.clear();
}

void TraceCapture::Run() {
  // Partial text is kept per sending process and thread, so pieces from different threads never
  // mix in one line. Text still waiting for a newline at stop is dropped.
  std::map<std::pair<DWORD, DWORD>, std::string> pending;
  char text[8192];
  while (!stop_) {
    DWORD pid = 0, tid = 0;
    int n = PlatDebugViewerRead(fd_, &pid, &tid, text, sizeof text);
    if (n <= 0) {
      pollfd p{fd_, POLLIN, 0};
      // With nothing to read, waits at most 20 ms so stop_ is checked often.
      poll(&p, 1, 20);
      continue;
    }
    std::string& acc = pending[{pid, tid}];
    acc.append(text, (size_t)n);
    size_t pos;
    while ((pos = acc.find('\n')) != std::string::npos) {
      std::string line = acc.substr(0, pos);
      acc.erase(0, pos + 1);
      int mark = 0;
      if (sscanf(line.c_str(), kMarkFormat, &mark) == 1) {
        seenMarks_ = mark;
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    }
  }
}

void TraceCapture::Stop() {
  stop_ = true;
  // The reader is joined before the descriptor is closed, so it never reads a closed one. After
  // Finish the destructor calls this again, finding nothing to join and fd_ at -1.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) PlatDebugViewerClose(fd_);
  fd_ = -1;
}

}  // namespace tt
