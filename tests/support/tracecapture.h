/*
** Trace capture for tests: makes the test process the desktop's debug
** viewer and collects whole lines, joined per sending thread, from this
** process and any other on the desktop.
*/
#ifndef TARVIK_TRACECAPTURE_H
#define TARVIK_TRACECAPTURE_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tt {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // True once this process is the viewer.
  bool Listening() const;
  // Waits until the reader has taken everything this process sent so far
  // (a mark line goes through the channel and comes back). The channel drops
  // text when a viewer falls behind, so a test sends no more between two
  // waits than the channel holds.
  bool Sync(int timeoutMs = 10000);
  // Every line so far, after a Sync (mark lines left out).
  std::vector<std::string> Lines();
  // The lines so far (no Sync) that contain every one of the parts.
  std::vector<std::string> Matching(const std::vector<std::string>& parts);
  // Lines after a Sync, and the capture ends; a capture whose Sync failed
  // ends with the line "(capture incomplete)".
  std::vector<std::string> Finish();
  void Clear();

 private:
  void Run();
  void Stop();

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sentMarks_{0}, seenMarks_{0};
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace tt

#endif
