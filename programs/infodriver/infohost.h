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
  explicit SlotEventQueue(int device) : iDevice(device) {}
  void Push(const SlotEvent& e);
  // Waits up to ms for events; returns them (and the count lost since the
  // last call in *lost).
  std::vector<SlotEvent> Wait(int ms, size_t* lost);
  int iDevice;  // 0: every device

 private:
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
  // owns the title on this desktop (*other set then).
  bool Create(HWND* other);
  HWND Window() const { return hWnd; }

  // Runs fn on the window thread and returns when it is done.
  void Execute(const std::function<void()>& fn);

  // Window-thread operations (call through Execute from other threads).
  const Device* FindDevice(int device) const;
  std::vector<const Device*> Devices() const;
  // A change request from the network: sent to the device's active link as
  // a slot request; *text becomes the text as the driver left it. Returns 0
  // on success, -1 when the device has no live link.
  int RequestSlot(int device, int slot, std::string* text, long* result);
  // Sends a control request (WM_INFO_CLOSE ... WM_INFO_DEVICEIDINUSE) to the
  // device's active link (or its reserve); -1 when there is none.
  int SendRequest(int device, unsigned int message, bool toReserve, long* result);
  int SetMode(int device, int mode);

  // Checks the links of every device: a vanished active link hands over to
  // a live reserve that agrees to go active.
  void Supervise();

  std::shared_ptr<SlotEventQueue> Subscribe(int device);
  void Unsubscribe(const std::shared_ptr<SlotEventQueue>& q);

  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }

 private:
  static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
  void Register(HWND link, int device);
  Device* DeviceOfSender(HWND sender, bool* isReserve);
  void Publish(int device, int first, int last);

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
