/*
** The infodriver host: the window-message peer of the drivers' slot links
** and the store of each registered device's 4096 slots.
**
** Everything that touches devices and slots runs on the window thread that
** created the host. Other threads (the HTTP side) hand work to it with
** Execute, which is a synchronous window message, so the host needs no lock
** for its devices and every send to a driver comes from one thread.
** Slot publications go into one log shared by every reader (slotlog.h),
** which readers on any thread take from at their own pace; the drivers'
** states and list lines go to the subscribers that ask for them through a
** small queue each.
*/
#ifndef TARVIK_INFOHOST_H
#define TARVIK_INFOHOST_H

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libcallback.h"
#include "libcopydata.h"
#include "libinfolink.h"
#include "slotlog.h"

#define INFOHOST_CLASS "TolvanInfodriver"
// Drivers find the host by this title before they broadcast.
#define INFOHOST_TITLE CINFOLINK_HOST_TITLE
#define INFOHOST_MAX_DEVICE 999
#define INFOHOST_SLOTS 4096
#define INFOHOST_SLOT_CHARS 255
#define INFOHOST_DRIVER_LINES 500  // list lines kept per driver
// Posted to the host window to run a supervision round.
#define INFOHOST_WM_SUPERVISE (WM_APP + 3)

// What the host knows of one driver of a device (its main or its reserve):
// the status it last sent, kept while it lives and after it went, and its
// last list lines.
struct DriverLine {
  uint64_t seq = 0;  // numbered from 1 per device and role, never reused
  int64_t at = 0;    // when it came, Unix milliseconds
  std::string text;
};
struct DriverState {
  int role = 0;        // 0 main, 1 reserve
  bool known = false;  // a driver registered in this role
  bool live = false;   // its link window exists
  int64_t goneAt = 0;  // when the host saw it go (0: not seen yet, or live)
  int64_t statusAt = 0;  // when its last status came (0: never)
  std::map<std::string, std::string> status;  // known keys only
};

// One event for subscribers: a slot's publication, a driver's state, or one
// of a driver's list lines.
struct SlotEvent {
  enum Kind { kSlot = 0, kDriver = 1, kLine = 2 };
  int device = 0;
  int slot = 0;
  std::string text;   // the slot's text, or the list line
  int64_t at = 0;     // slot: the host's time of its last change; line: when it came
  int kind = kSlot;
  int role = 0;       // driver and line events: 0 main, 1 reserve
  uint64_t seq = 0;   // line events: the line's number
  std::shared_ptr<const DriverState> driver;  // driver events
};

// A subscriber to the drivers' states and list lines; filled on the window
// thread, drained by its reader. Bounded: a reader that falls far behind
// loses the oldest events and is told how many.
class SlotEventQueue {
 public:
  // notify, when given, is called (on the publishing thread, without the
  // queue's lock) when an event is queued and the queue was empty (its
  // reader, once told, takes until it is empty); totalLost, when given,
  // counts the events lost by every queue.
  explicit SlotEventQueue(int device, std::function<void()> notify = nullptr,
                          std::atomic<uint64_t>* totalLost = nullptr)
      : iDevice(device), notify(std::move(notify)), totalLost(totalLost) {}
  void Push(const SlotEvent& e);
  // Waits up to ms for events; returns at most max of them, oldest first
  // (and the count lost since the last call in *lost).
  std::vector<SlotEvent> Wait(int ms, size_t* lost, size_t max = (size_t)-1);
  bool Empty();
  int iDevice;            // 0: every device
  bool bDrivers = false;  // also the drivers' states (of iDevice, or of every device)
  int iLinesDevice = 0;   // also the list lines of this device's drivers (0: none)

 private:
  std::function<void()> notify;
  std::atomic<uint64_t>* totalLost;
  std::mutex mtx;
  std::condition_variable cv;
  std::deque<SlotEvent> events;
  size_t lost = 0;
};

class InfoHost : public ccallback {
 public:
  struct Device {
    int number = 0;
    HWND link = nullptr;     // the active link's window
    HWND reserve = nullptr;  // a second link that registered while the first lived
    bool reserveTold = false;
    int mode = 0;
    std::vector<std::string> slots = std::vector<std::string>(INFOHOST_SLOTS + 1);
    // When each slot's text last changed (Unix milliseconds, 0: never), and
    // the last change of all.
    std::vector<int64_t> changedAt = std::vector<int64_t>(INFOHOST_SLOTS + 1);
    int lastSlot = 0;
    int64_t lastAt = 0;
    // The drivers' own view: [0] the main, [1] the reserve.
    struct View {
      bool known = false;
      int64_t goneAt = 0;
      int64_t statusAt = 0;
      std::map<std::string, std::string> status;
      std::deque<DriverLine> lines;
      uint64_t nextSeq = 1;
    };
    View views[2];
  };

  InfoHost();
  ~InfoHost() override;

  // False when the window could not be created or another host already
  // owns the title on this desktop: *other is set to its window when it
  // has one, *claimedElsewhere when another host holds the title's claim
  // (it may be starting at this moment and have no window yet).
  bool Create(HWND* other, bool* claimedElsewhere = nullptr);
  HWND Window() const { return hWnd; }

  // Runs fn on the window thread and returns when it is done.
  void Execute(const std::function<void()>& fn);

  // Window-thread operations (call through Execute from other threads).
  const Device* FindDevice(int device) const;
  std::vector<const Device*> Devices() const;
  // Results of the calls that wait for a driver.
  enum { kDone = 0, kNoLink = -1, kNoAnswer = -2 };
  // How long the host waits for a driver's answer; one that does not answer
  // in time is not asked again (requests to it fail at once) until it
  // answers a presence check, made about once a second.
  static constexpr int kDriverWaitMs = 2000;

  // A change request from the network: sent to the device's active link as
  // a slot request; *text becomes the text as the driver left it. kDone, or
  // kNoLink when the device has no live link, or kNoAnswer when its driver
  // did not answer in time (the request is withdrawn, the slot unchanged).
  int RequestSlot(int device, int slot, std::string* text, long* result);
  // Sends a control request (WM_INFO_CLOSE ... WM_INFO_DEVICEIDINUSE) to the
  // device's active link (or its reserve); kNoLink when there is none,
  // kNoAnswer when it did not answer in time.
  int SendRequest(int device, unsigned int message, bool toReserve, long* result);
  int SetMode(int device, int mode);

  // Checks the links of every device: a vanished active link hands over to
  // a live reserve that agrees to go active.
  void Supervise();

  // A subscriber of one device (0: every device): with drivers for the
  // drivers' states, with linesDevice for the list lines of that device's
  // drivers. Its slot publications come from Publications(): one reader
  // there per subscriber.
  std::shared_ptr<SlotEventQueue> Subscribe(int device, std::function<void()> notify = nullptr, bool drivers = false,
                                            int linesDevice = 0);
  void Unsubscribe(const std::shared_ptr<SlotEventQueue>& q);
  // Every slot publication, for any thread to read.
  SlotLog& Publications() { return log; }
  // The text readers take for a slot publication (the HTTP side's wire
  // form), made once for all of them; unset, the slot's text. Set it before
  // anybody reads.
  void SetSlotFormat(std::function<std::string(const SlotEvent&)> format) { slotFormat = std::move(format); }
  // Open subscriptions, and the events lost by slow subscribers so far.
  size_t Subscribers();
  uint64_t LostEvents() const { return lostEvents; }

  // A driver's state as subscribers and the HTTP side see it (window thread).
  static DriverState DriverOf(const Device& d, int role);
  // Takes a status text ("key=value" lines): known keys with a good value
  // replace the stored ones, anything else is ignored. True when the stored
  // status changed.
  static bool TakeStatus(const char* text, std::map<std::string, std::string>* status);

  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }

 private:
  static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
  void Register(HWND link, int device);
  Device* DeviceOfSender(HWND sender, bool* isReserve);
  void Publish(int device, int first, int last);
  // A send to a driver's window that waits at most kDriverWaitMs: kDone
  // (*result set), kNoLink (the window is gone) or kNoAnswer.
  int SendToDriver(HWND to, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // A channel block request to a driver's window, likewise bounded; *text
  // goes out and comes back as the driver left it.
  int ChannelToDriver(HWND to, UINT msg, WPARAM wParam, std::string* text, long* result);
  void ProbeSilent();
  // Tells the subscribers that ask for them a driver's state / list line.
  void PublishDriver(const Device& d, int role);
  void PublishLine(const Device& d, int role, const DriverLine& line);
  // A driver registered in that role / the one in that role went.
  void StartView(Device& d, int role);
  void NoteGone(Device& d, int role);

  // The reply a channel request of ours waits for, from the window it went to.
  struct Awaited {
    HWND from = nullptr;
    bool replied = false;
    long result = 0;
    std::string text;
  };
  std::vector<Awaited*> awaited;
  std::map<HWND, DWORD> silent;  // drivers that did not answer in time -> tick of the last check

  HWND hWnd = nullptr;
  ccopydata* pChannel = nullptr;  // sends and decodes channel messages for hWnd
  std::map<int, Device> devices;
  std::vector<HWND> senders;  // sender of each channel request being handled (nested)
  std::map<int, DWORD> failoverAsked;  // device -> tick of the last take-over question

  std::mutex subMtx;
  std::set<std::shared_ptr<SlotEventQueue>> subscribers;
  std::atomic<uint64_t> lostEvents{0};
  SlotLog log{SlotLog::kKeep, &lostEvents};
  std::function<std::string(const SlotEvent&)> slotFormat;
};

// The wall clock in Unix milliseconds.
int64_t InfoHostNowMs();

// The HTTP side: serves the host on 127.0.0.1:port on threads of its own.
class InfoHttp {
 public:
  explicit InfoHttp(InfoHost& host);
  ~InfoHttp();
  // Binds and starts serving (port 0: any free port, told in *boundPort);
  // false (with a reason) when the port cannot be bound.
  bool Start(int port, std::string* error, int* boundPort);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

#endif
