/*
** Fixture code of the driver's tests: a recording view, the infodriver host
** and the simulators as child processes, the device profile, and a driver
** object run on the test's own thread (which pumps the platform layer's
** messages, as the program's window thread does).
*/
#ifndef TARVIK_DRIVERHARNESS_H
#define TARVIK_DRIVERHARNESS_H

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <windows.h>

#include "TarvikDriver.h"
#include "TarvikParts.h"
#include "libinfolink.h"
#include "testsupport.h"

namespace dh {

using json = nlohmann::json;

// Handles this thread's pending messages for about ms milliseconds.
void Pump(int ms);
// Handles messages until pred holds or ms passes; true when it held.
bool PumpUntil(const std::function<bool()>& pred, int ms);
// Runs fn on another thread while this one handles messages (a call that
// makes another process send back to this one must not block this thread).
template <typename T>
T PumpWhile(std::function<T()> fn);

// What the driver showed, in order. Called on the test's thread only.
struct RecordingView : TarvikView {
  struct Message {
    std::string text, caption;
    int icon;
  };
  struct Colour {
    unsigned char r, g, b, a;
    bool operator==(const Colour& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
  };
  std::vector<std::string> list;  // every line ever listed (not cut at 101)
  std::map<std::tuple<int, int, int>, std::string> cells;
  std::map<std::tuple<int, int, int>, Colour> colours;
  std::vector<std::string> titles;
  std::string status;
  unsigned int counters[6] = {};  // netTx, netRx, netTx2, netRx2, comTx, comRx
  int counterUpdates = 0;
  bool debugChecked = false, loggingChecked = false, loggingEnabled = false;
  std::vector<Message> messages;
  bool instanceFree = true;  // ClaimInstance's answer
  std::vector<std::string> instanceNames;
  int closeRequests = 0;
  int exitCode = -1;  // -1: Exit not called
  // The thread that made the view stands for the window thread; calls from
  // any other thread are counted (they must never happen).
  std::thread::id windowThread = std::this_thread::get_id();
  std::atomic<int> offThreadCalls{0};

  void AddListLine(const char* text) override {
    OnThread();
    list.push_back(text);
  }
  void SetGridCell(int grid, int row, int col, const char* text) override {
    OnThread();
    cells[{grid, row, col}] = text;
  }
  void SetGridCellColour(int grid, int row, int col, unsigned char r, unsigned char g, unsigned char b,
                         unsigned char a) override {
    OnThread();
    colours[{grid, row, col}] = Colour{r, g, b, a};
  }
  void SetTitle(const char* text) override {
    OnThread();
    titles.push_back(text);
  }
  void SetStatusText(const char* text) override {
    OnThread();
    status = text;
  }
  void ShowCounters(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f) override {
    OnThread();
    unsigned v[6] = {a, b, c, d, e, f};
    for (int i = 0; i < 6; i++) counters[i] = v[i];
    counterUpdates++;
  }
  void ShowModes(bool d, bool l, bool e) override {
    OnThread();
    debugChecked = d;
    loggingChecked = l;
    loggingEnabled = e;
  }
  void ShowMessage(const char* text, const char* caption, int icon) override {
    OnThread();
    messages.push_back({text, caption, icon});
  }
  bool ClaimInstance(const char* name) override {
    OnThread();
    instanceNames.push_back(name);
    return instanceFree;
  }
  void CloseWindow() override {
    OnThread();
    closeRequests++;
  }
  void Exit(int code) override {
    OnThread();
    exitCode = code;
  }
  void OnThread() {
    if (std::this_thread::get_id() != windowThread) offThreadCalls++;
  }

  std::string Cell(int grid, int row, int col) const;
  std::string Title() const { return titles.empty() ? "" : titles.back(); }
  bool Listed(const std::string& line) const;
  // Lines listed since index from that start with prefix.
  int CountListed(const std::string& prefix, size_t from = 0) const;
};

// What a part of the driver may do outside itself, for a part tested on its
// own: list lines go to the view, slots are published through an
// infodriver link when there is one (and always recorded), and the title
// rebuilds and counter shows are counted.
struct PartOut : TarvikOut {
  explicit PartOut(RecordingView& v) : view(v) {}
  RecordingView& view;
  cinfolink* link = nullptr;
  bool diagnostics = false;
  TarvikTap* tap = nullptr;
  int linksChanged = 0, countersShown = 0;
  std::vector<std::pair<int, std::string>> published;

  int Publish(int slot, const char* text) override {
    published.emplace_back(slot, text);
    return link ? link->UpdateSlot(slot, text) : 1;
  }
  void List(const char* text) override { view.AddListLine(text); }
  bool Diagnostics() const override { return diagnostics; }
  void LinksChanged() override { linksChanged++; }
  void CountersChanged() override { countersShown++; }
  TarvikView& View() override { return view; }
  TarvikTap* Tap() override { return tap; }
};

// The infodriver host as a child process, and its HTTP side. HTTP calls are
// made on another thread while this one pumps messages, since the host may
// send to the driver's windows in this process while it answers.
class Infodriver {
 public:
  bool Start();
  void Kill() { child_.Kill(); }
  int Port() const { return port_; }
  // Slot text ("" for an error; *status gets the HTTP status when given).
  std::string Get(int device, int slot, int* status = nullptr);
  // A change request as the control system makes it; the HTTP status.
  int Put(int device, int slot, const std::string& text, json* reply = nullptr);
  // POST /devices/{d}/requests/{name}: the reply's JSON.
  json Request(int device, const std::string& name);
  json Devices();

 private:
  tt::Child child_;
  int port_ = 0;
};

// Publications of one device, read from the host's event stream.
class EventReader {
 public:
  EventReader(int port, int device);
  ~EventReader();
  std::vector<std::pair<int, std::string>> Events();  // (slot, text) in order
  std::vector<std::string> TextsOf(int slot);
  std::string Last(int slot);  // "" when none

 private:
  std::thread thread_;
  std::mutex mtx_;
  std::vector<std::pair<int, std::string>> events_;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
};

// A simulator (swp08sim or embersim) as a child process with its listening
// port and its control port.
class Simulator {
 public:
  // argv[0] is the program; the port options are added here (a "--port"
  // in argv is kept, so a simulator can start again on its old port). With
  // withErrors, its standard error (the simulator's trace) goes into the
  // same output file, in order.
  bool Start(const std::vector<std::string>& argv, bool withErrors = false);
  int Port() const { return port_; }
  int ControlPort() const { return controlPort_; }
  // One control line and its one-line reply: "ok", "ok RESULT" or
  // "error: WHY" (times in the control lines are milliseconds).
  std::string Control(const std::string& line);
  tt::Child& Process() { return child_; }
  const std::string& OutputPath() const { return out_; }
  // For a console simulator started with "-v" and withErrors: waits until
  // its trace shows an empty frame (a driver's keep-alive, which follows the
  // start-up poll) after the first `from` bytes of its output.
  bool WaitKeepAlive(size_t from, int timeoutMs) const;

 private:
  tt::Child child_;
  std::string out_;
  int port_ = 0;
  int controlPort_ = 0;
};

// Device profile keys before the driver starts, and read back after.
void WriteDeviceKey(int device, const std::string& section, const std::string& key, const std::string& value);
std::string ReadDeviceKey(int device, const std::string& section, const std::string& key);
// Both links at 127.0.0.1 and the given ports (0: a port nothing listens on).
void PointLinks(int device, int probelPort, int emberPort);

// A driver object with its recording view, started as the program starts
// it. Closes the companions it started when it goes.
struct DriverRun {
  RecordingView view;
  std::unique_ptr<TarvikDriver> driver;
  int device = 0;
  explicit DriverRun(int device) : driver(new TarvikDriver(&view)), device(device) {}
  // A driver of a test's own subclass, made for this run's view.
  DriverRun(int device, const std::function<TarvikDriver*(TarvikView*)>& make) : driver(make(&view)), device(device) {}
  ~DriverRun();
  // Initialise with {"tarvik", args...}; true when it returned true.
  bool Start(const std::vector<std::string>& args);
  bool Start() { return Start({std::to_string(device)}); }
};

// Asks the companions of a device to close (WM_CLOSE) and waits a little
// for their windows to go.
void CloseCompanions(int device);

template <typename T>
T PumpWhile(std::function<T()> fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  while (f.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) PlatHandlePending();
  return f.get();
}

}  // namespace dh

#endif
