// Shared pieces of the driver program's benchmarks (see benchdriver.h).
#include "benchdriver.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "driverharness.h"

namespace bd {

// Shared by the reader thread and the object through a shared_ptr, so the detached thread keeps it
// alive after the Publications goes; the mutex guards everything but stop.
struct Publications::Shared {
  std::mutex mtx;
  std::condition_variable cv;
  std::map<int, std::string> last;
  std::map<int, Clock::time_point> at;
  bool subscribed = false;
  std::atomic<bool> stop{false};
};

Publications::Publications(int port, int device) : shared_(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> sh = shared_;
  std::thread([sh, port, device] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(3600);
    cli.set_tcp_nodelay(true);
    std::string pending;
    // Streams the device's events; each chunk is appended to pending, and every complete event
    // (ended by a blank line) is cut off, while a partial one waits for the rest.
    cli.Get(("/events?device=" + std::to_string(device)).c_str(), [&](const char* data, size_t len) {
      pending.append(data, len);
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string ev = pending.substr(0, end);
        pending.erase(0, end + 2);
        size_t d = ev.find("data: ");
        std::lock_guard<std::mutex> lock(sh->mtx);
        if (ev.rfind(": subscribed", 0) == 0) sh->subscribed = true;
        if (ev.rfind("event: slot", 0) == 0 && d != std::string::npos) {
          // Parsed without exceptions: malformed data fails the is_object check and is skipped.
          auto j = dh::json::parse(ev.substr(d + 6), nullptr, false);
          if (j.is_object() && j["slot"].is_number() && j["text"].is_string()) {
            int slot = j["slot"].get<int>();
            sh->last[slot] = j["text"].get<std::string>();
            sh->at[slot] = Clock::now();
          }
        }
        sh->cv.notify_all();
      }
      // Returning false ends the stream once stop is set, but only when data next arrives.
      return !sh->stop;
    });
  }).detach();
  std::unique_lock<std::mutex> lock(shared_->mtx);
  // Waits at most 10 s for the subscription line, and goes on either way.
  shared_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->subscribed; });
}

Publications::~Publications() { shared_->stop = true; }

bool Publications::WaitFor(int slot, const std::string& text, int ms, Clock::time_point* at) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mtx);
  // The predicate is checked first, so a text already published returns at once, with its earlier
  // arrival time.
  if (!s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.last[slot] == text; })) return false;
  if (at) *at = s.at[slot];
  return true;
}

double CpuSeconds(int pid) {
  std::string stat = tt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is used because the name inside the parentheses may itself contain one.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: the state, then utime and stime are the 12th and 13th.
  unsigned long utime = 0, stime = 0;
  if (sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  // Ticks over ticks per second: 250 ticks at 100 per second give 2.5 s; an unreadable stat gives
  // 0.
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

}  // namespace bd
