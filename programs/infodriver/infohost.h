/*
** The infodriver host: the window-message peer of the drivers' slot links
** and the store of each registered device's 4096 slots.
**
** Everything that touches devices and slots runs on the window thread that
** created the host. Other threads (the HTTP side) hand work to it with
** Execute, which is a synchronous window message, so the host needs no lock
** for its devices and every send to a driver comes from one thread.
** Publications go to subscribers on any thread through a small queue each.
*/
#ifndef TARVIK_INFOHOST_H
#define TARVIK_INFOHOST_H

#include <windows.h>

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

#define INFOHOST_CLASS "TolvanInfodriver"
#define INFOHOST_TITLE "TOLVAN Infodriver"
#define INFOHOST_MAX_DEVICE 999
#define INFOHOST_SLOTS 4096
#define INFOHOST_SLOT_CHARS 255
// Posted to the host window to run a supervision round.
#define INFOHOST_WM_SUPERVISE (WM_APP + 3)

// One publication of a slot.
struct SlotEvent {
  int device;
  int slot;
  std::string text;
};

// A subscriber to publications; filled on the window thread, drained by its
// reader. Bounded: a reader that falls far behind loses the oldest events
// and is told how many.
class SlotEventQueue {
 public:
  // notify, when given, is called (on the publishing thread, without the
  // queue's lock) after each event is queued.
  explicit SlotEventQueue(int device, std::function<void()> notify = nullptr)
      : iDevice(device), notify(std::move(notify)) {}
  void Push(const SlotEvent& e);
  // Waits up to ms for events; returns at most max of them, oldest first
  // (and the count lost since the last call in *lost).
  std::vector<SlotEvent> Wait(int ms, size_t* lost, size_t max = (size_t)-1);
  bool Empty();
  int iDevice;  // 0: every device

 private:
  std::function<void()> notify;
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

  std::shared_ptr<SlotEventQueue> Subscribe(int device, std::function<void()> notify = nullptr);
  void Unsubscribe(const std::shared_ptr<SlotEventQueue>& q);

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
};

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
