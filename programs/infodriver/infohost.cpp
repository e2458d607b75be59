/*
** The infodriver host's window side: registration, the channel requests of
** the slot links, the slot store, main/reserve hand-over and publication.
*/
#include "infohost.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "libdebug.h"
#include "libinfolink.h"

namespace {

constexpr UINT WM_HOST_EXECUTE = WM_APP + 1;   // lParam: std::function<void()>*
constexpr UINT WM_HOST_TELLRESERVE = WM_APP + 2;  // wParam: device
constexpr size_t kQueueLimit = 20000;
constexpr DWORD kFailoverRetryMs = 1000;

std::string SlotText(const char* text) {
  return std::string(text, strnlen(text, INFOHOST_SLOT_CHARS));
}

bool GoodSlot(int slot) { return slot >= 1 && slot <= INFOHOST_SLOTS; }

bool Digits(const std::string& v) {
  return !v.empty() && v.size() <= 20 && v.find_first_not_of("0123456789") == std::string::npos;
}

bool LinkWord(const std::string& v) { return v == "up" || v == "down" || v == "connecting" || v == "silent"; }

// The status keys the host keeps, each with the values it takes.
struct StatusKey {
  const char* name;
  bool (*good)(const std::string&);
};
const StatusKey kStatusKeys[] = {
    {"mode", [](const std::string& v) { return v == "0" || v == "1" || v == "2"; }},
    {"title", [](const std::string& v) { return v.size() <= INFOHOST_SLOT_CHARS; }},
    {"router", LinkWord},
    {"console", LinkWord},
    {"router_last_rx", Digits},
    {"console_last_rx", Digits},
    {"router_reconnects", Digits},
    {"console_reconnects", Digits},
    {"router_tx", Digits},
    {"router_rx", Digits},
    {"console_tx", Digits},
    {"console_rx", Digits},
    {"device_tx", Digits},
    {"device_rx", Digits},
    {"publications", Digits},
    {"requests_taken", Digits},
    {"requests_refused", Digits},
    {"max_sources", Digits},
    {"max_destinations", Digits},
};

}  // namespace

int64_t InfoHostNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool InfoHost::TakeStatus(const char* text, std::map<std::string, std::string>* status) {
  bool changed = false;
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    std::string line(p, len);
    p += len + (end ? 1 : 0);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    for (const StatusKey& k : kStatusKeys) {
      if (key != k.name || !k.good(value)) continue;
      std::string& stored = (*status)[key];
      if (stored != value) {
        stored = value;
        changed = true;
      }
    }
  }
  return changed;
}

void SlotEventQueue::Push(const SlotEvent& e) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mtx);
    first = events.empty();
    if (events.size() >= kQueueLimit) {
      events.pop_front();
      lost++;
      if (totalLost) (*totalLost)++;
    }
    events.push_back(e);
  }
  cv.notify_one();
  // A reader that has events waiting has been told already: telling it of
  // each one again would cost as much as the event for a reader that waits.
  if (notify && first) notify();
}

std::vector<SlotEvent> SlotEventQueue::Wait(int ms, size_t* lostOut, size_t max) {
  std::unique_lock<std::mutex> lock(mtx);
  if (ms > 0) cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !events.empty(); });
  size_t n = std::min(max, events.size());
  std::vector<SlotEvent> out(events.begin(), events.begin() + (std::ptrdiff_t)n);
  events.erase(events.begin(), events.begin() + (std::ptrdiff_t)n);
  if (lostOut) *lostOut = lost;
  lost = 0;
  return out;
}

bool SlotEventQueue::Empty() {
  std::lock_guard<std::mutex> lock(mtx);
  return events.empty();
}

InfoHost::InfoHost() {}

InfoHost::~InfoHost() {
  delete pChannel;
  if (hWnd) DestroyWindow(hWnd);
}

bool InfoHost::Create(HWND* other, bool* claimedElsewhere) {
  if (claimedElsewhere) *claimedElsewhere = false;
  HWND existing = FindWindowA(nullptr, INFOHOST_TITLE);
  if (existing) {
    if (other) *other = existing;
    return false;
  }
  // Two hosts started at the same moment both pass that look: the title is
  // claimed on the desktop before the window is made, and of several claims
  // at once exactly one succeeds. The claim lasts as long as the process.
  if (!PlatClaimName(INFOHOST_TITLE)) {
    if (claimedElsewhere) *claimedElsewhere = GetLastError() == ERROR_ALREADY_EXISTS;
    return false;
  }
  hWnd = CDCreateHiddenWindow(INFOHOST_CLASS, INFOHOST_TITLE, WndProc, this);
  if (!hWnd) return false;
  // The host's own messages (WM_APP and up: work from its other threads, one
  // of them carrying a pointer) come from this process only, whether sent,
  // posted or asked for through the channel.
  PlatKeepMessagesLocal(hWnd, WM_APP, 0xBFFF);
  // The channel object decodes requests for hWnd and sends from hWnd; its
  // own window only ever sees what is sent to it by mistake.
  pChannel = new ccopydata(this, "cd_infodriver", 0);
  return true;
}

void InfoHost::Execute(const std::function<void()>& fn) {
  DWORD owner = GetWindowThreadProcessId(hWnd, nullptr);
  if (owner == GetCurrentThreadId()) {
    fn();
    return;
  }
  std::function<void()> job = fn;
  SendMessageA(hWnd, WM_HOST_EXECUTE, 0, reinterpret_cast<LPARAM>(&job));
}

LRESULT CALLBACK InfoHost::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (CDKeepCreateObject(hwnd, msg, lParam)) return 0;
  InfoHost* self = static_cast<InfoHost*>(CDWindowObject(hwnd));
  if (!self || !self->pChannel) return DefWindowProcA(hwnd, msg, wParam, lParam);
  return self->Handle(msg, wParam, lParam);
}

LRESULT InfoHost::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COPYDATA: {
      HWND sender = (HWND)wParam;
      const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (cds && ((cds->dwData >> 16) & 0xFFFF) == CD_REPLY) {
        // A reply: taken only for the request being waited for and from the
        // window it went to; a late one (its request timed out) or one
        // nobody asked for is dropped.
        if (awaited.empty() || awaited.back()->from != sender || awaited.back()->replied) return 1;
        Awaited& a = *awaited.back();
        a.replied = true;
        a.result = (long)(cds->dwData & 0xFFFF);
        size_t size = cds->lpData ? cds->cbData : 0;
        if (size != CD_NUMERIC_SIZE) {
          const char* text = static_cast<const char*>(cds->lpData);
          a.text.assign(text, strnlen(text, std::min<size_t>(size, CD_BLOCK_SIZE - 1)));
        }
        return 1;
      }
      // A channel request: re-sent to this window; remember who sent it for
      // the slot requests, which name no device.
      senders.push_back(sender);
      pChannel->CDReceiveMessage(hWnd, sender, reinterpret_cast<COPYDATASTRUCT*>(lParam));
      senders.pop_back();
      return 1;
    }
    case WM_INFO_REGISTER: {
      int device = (int)(lParam & 0x7FFF);
      if ((lParam & 0x8000) == 0 || device < 1 || device > INFOHOST_MAX_DEVICE || !wParam) return 0;
      Register((HWND)wParam, device);
      return 0;
    }
    case WM_INFO_UNREGISTER:
      // The link destroys its window right after; supervision sees which
      // link went and hands over if needed.
      ODS("infodriver: device %d deregistered", (int)lParam);
      return 0;
    case WM_INFO_GETSLOT: {
      if (!pChannel->IsReceivedBlock(reinterpret_cast<void*>(lParam))) return 0;
      char* block = reinterpret_cast<char*>(lParam);
      block[0] = 0;
      bool reserve = false;
      Device* d = DeviceOfSender(senders.empty() ? nullptr : senders.back(), &reserve);
      if (!d || !GoodSlot((int)wParam)) return 0;
      const std::string& text = d->slots[wParam];
      memcpy(block, text.c_str(), text.size() + 1);
      return 0;
    }
    case WM_INFO_SETSLOT: {
      if (!pChannel->IsReceivedBlock(reinterpret_cast<void*>(lParam))) return 0;
      bool reserve = false;
      Device* d = DeviceOfSender(senders.empty() ? nullptr : senders.back(), &reserve);
      if (!d || !GoodSlot((int)wParam)) return 0;
      if (reserve) return 0;  // only the active link writes
      std::string text = SlotText(reinterpret_cast<char*>(lParam));
      if (text != d->slots[wParam]) {
        d->slots[wParam] = std::move(text);
        d->changedAt[wParam] = d->lastAt = std::max(InfoHostNowMs(), d->lastAt);
        d->lastSlot = (int)wParam;
      }
      return 1;
    }
    case WM_INFO_SENDSLOTRANGE: {
      bool reserve = false;
      Device* d = DeviceOfSender(senders.empty() ? nullptr : senders.back(), &reserve);
      if (!d || reserve) return 0;
      Publish(d->number, (int)wParam, (int)lParam);
      return 0;
    }
    case WM_INFO_GETTXRXMODE: {
      auto it = devices.find((int)lParam);
      return it == devices.end() ? 0 : it->second.mode;
    }
    case WM_INFO_SETTXRXMODE: {
      auto it = devices.find((int)lParam);
      if (it == devices.end()) return 0;
      it->second.mode = (int)wParam;
      return 1;
    }
    case WM_INFO_DRIVERSTATUS:
    case WM_INFO_DRIVERLINE: {
      // Only through the channel, from a registered link, for its own device.
      if (!pChannel->IsReceivedBlock(reinterpret_cast<void*>(lParam))) return 0;
      bool reserve = false;
      Device* d = DeviceOfSender(senders.empty() ? nullptr : senders.back(), &reserve);
      if (!d || d->number != (int)wParam) return 0;
      int role = reserve ? 1 : 0;
      Device::View& v = d->views[role];
      const char* text = reinterpret_cast<const char*>(lParam);
      if (msg == WM_INFO_DRIVERSTATUS) {
        v.statusAt = InfoHostNowMs();
        if (TakeStatus(text, &v.status)) PublishDriver(*d, role);
        return 1;
      }
      DriverLine line;
      line.seq = v.nextSeq++;
      line.at = InfoHostNowMs();
      line.text.assign(text, strnlen(text, CINFOLINK_LINE_TEXT));
      if (v.lines.size() >= INFOHOST_DRIVER_LINES) v.lines.pop_front();
      v.lines.push_back(line);
      PublishLine(*d, role, line);
      return 1;
    }
    case INFOHOST_WM_SUPERVISE:
      Supervise();
      ProbeSilent();
      return 0;
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    case WM_HOST_EXECUTE:
      (*reinterpret_cast<std::function<void()>*>(lParam))();
      return 0;
    case WM_HOST_TELLRESERVE: {
      auto it = devices.find((int)wParam);
      if (it == devices.end() || !it->second.reserve || it->second.reserveTold) return 0;
      it->second.reserveTold = true;
      LRESULT answer = 0;
      SendToDriver(it->second.reserve, WM_INFO_DEVICEIDINUSE, 0, 0, &answer);
      ODS("infodriver: device %d already served; told the second link (answer %ld)", (int)wParam, (long)answer);
      return 0;
    }
    default:
      return DefWindowProcA(hWnd, msg, wParam, lParam);
  }
}

void InfoHost::Register(HWND link, int device) {
  Device& d = devices[device];
  d.number = device;
  if (d.link == link || d.reserve == link) {
    // A repeated registration of a known link.
  } else if (d.link && IsWindow(d.link)) {
    d.reserve = link;
    d.reserveTold = false;
    ODS("infodriver: second link for device %d", device);
    PostMessageA(hWnd, WM_HOST_TELLRESERVE, (WPARAM)device, 0);
    StartView(d, 1);
  } else {
    d.link = link;
    ODS("infodriver: device %d registered", device);
    StartView(d, 0);
  }
  // Answer while the registration is being handled, as the link expects,
  // then say what of the driver's own messages this host takes.
  LRESULT ignored;
  SendToDriver(link, WM_INFO_HOSTWINDOW, (WPARAM)hWnd, 0, &ignored);
  SendToDriver(link, WM_INFO_HOSTCAPS, INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS | INFO_CAP_SLOTSKEPT, 0,
               &ignored);
}

// A new driver in a role: the status of the one before is not its status;
// the list lines stay, as the history of the device.
void InfoHost::StartView(Device& d, int role) {
  Device::View& v = d.views[role];
  v.known = true;
  v.goneAt = 0;
  v.statusAt = 0;
  v.status.clear();
  PublishDriver(d, role);
}

int InfoHost::SendToDriver(HWND to, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = 0;
  if (silent.count(to)) return kNoAnswer;
  DWORD_PTR r = 0;
  if (SendMessageTimeoutA(to, msg, wParam, lParam, SMTO_NORMAL, kDriverWaitMs, &r)) {
    *result = (LRESULT)r;
    return kDone;
  }
  if (GetLastError() != ERROR_TIMEOUT) return kNoLink;
  ODS("infodriver: window %lu did not answer message %u within %d ms; it is not asked again until it answers",
      (unsigned long)(uintptr_t)to, msg, kDriverWaitMs);
  silent[to] = GetTickCount();
  return kNoAnswer;
}

int InfoHost::ChannelToDriver(HWND to, UINT msg, WPARAM wParam, std::string* text, long* result) {
  *result = 0;
  if (silent.count(to)) return kNoAnswer;
  char block[CD_BLOCK_SIZE] = {0};
  memcpy(block, text->data(), std::min(text->size(), (size_t)CD_BLOCK_SIZE - 1));
  COPYDATASTRUCT cds;
  cds.dwData = ((ULONG_PTR)(msg & 0xFFFF) << 16) | (wParam & 0xFFFF);
  cds.cbData = CD_BLOCK_SIZE;
  cds.lpData = block;
  Awaited a;
  a.from = to;
  a.text = *text;
  awaited.push_back(&a);
  DWORD_PTR r = 0;
  BOOL ok = SendMessageTimeoutA(to, WM_COPYDATA, (WPARAM)hWnd, (LPARAM)&cds, SMTO_NORMAL, kDriverWaitMs, &r);
  DWORD err = ok ? 0 : GetLastError();
  awaited.pop_back();
  if (!ok && err == ERROR_TIMEOUT) {
    ODS("infodriver: window %lu did not answer channel request %u within %d ms; it is not asked again until it answers",
        (unsigned long)(uintptr_t)to, msg, kDriverWaitMs);
    silent[to] = GetTickCount();
    return kNoAnswer;
  }
  if (!ok) return kNoLink;
  *text = a.text;
  *result = a.result;
  return kDone;
}

// A driver that did not answer in time is asked whether it is there, about
// once a second and briefly; once it answers, requests go to it again.
void InfoHost::ProbeSilent() {
  constexpr DWORD kProbeEveryMs = 1000;
  constexpr UINT kProbeWaitMs = 50;
  DWORD now = GetTickCount();
  for (auto it = silent.begin(); it != silent.end();) {
    if (!IsWindow(it->first)) {
      it = silent.erase(it);
      continue;
    }
    if (now - it->second < kProbeEveryMs) {
      ++it;
      continue;
    }
    it->second = now;
    DWORD_PTR r = 0;
    if (SendMessageTimeoutA(it->first, WM_INFO_ALIVE, 0, 0, SMTO_NORMAL, kProbeWaitMs, &r)) {
      ODS("infodriver: window %lu answers again", (unsigned long)(uintptr_t)it->first);
      it = silent.erase(it);
    } else {
      ++it;
    }
  }
}

InfoHost::Device* InfoHost::DeviceOfSender(HWND sender, bool* isReserve) {
  if (!sender) return nullptr;
  for (auto& entry : devices) {
    if (entry.second.link == sender) {
      *isReserve = false;
      return &entry.second;
    }
    if (entry.second.reserve == sender) {
      *isReserve = true;
      return &entry.second;
    }
  }
  return nullptr;
}

void InfoHost::Publish(int device, int first, int last) {
  auto it = devices.find(device);
  if (it == devices.end()) return;
  if (first > last) std::swap(first, last);
  first = std::max(first, 1);
  last = std::min(last, INFOHOST_SLOTS);
  if (first > last) return;
  // Made and stored once, however many read it; nothing when nobody reads
  // this device.
  if (!log.Wanted(device)) return;
  std::vector<std::string> texts;
  texts.reserve((size_t)(last - first + 1));
  for (int slot = first; slot <= last; slot++) {
    SlotEvent e;
    e.device = device;
    e.slot = slot;
    e.text = it->second.slots[slot];
    e.at = it->second.changedAt[slot];
    texts.push_back(slotFormat ? slotFormat(e) : e.text);
  }
  log.Append(device, std::move(texts));
}

const InfoHost::Device* InfoHost::FindDevice(int device) const {
  auto it = devices.find(device);
  return it == devices.end() ? nullptr : &it->second;
}

std::vector<const InfoHost::Device*> InfoHost::Devices() const {
  std::vector<const Device*> out;
  for (auto& entry : devices) out.push_back(&entry.second);
  return out;
}

int InfoHost::RequestSlot(int device, int slot, std::string* text, long* result) {
  auto it = devices.find(device);
  if (it == devices.end() || !it->second.link || !IsWindow(it->second.link)) return kNoLink;
  std::string block = text->substr(0, INFOHOST_SLOT_CHARS);
  long r = 0;
  int status = ChannelToDriver(it->second.link, WM_INFO_SLOTREQUEST, (unsigned)slot, &block, &r);
  if (status != kDone) return status;
  *text = SlotText(block.c_str());
  if (result) *result = r;
  return kDone;
}

int InfoHost::SendRequest(int device, unsigned int message, bool toReserve, long* result) {
  auto it = devices.find(device);
  if (it == devices.end()) return kNoLink;
  HWND target = toReserve ? it->second.reserve : it->second.link;
  if (!target || !IsWindow(target)) return kNoLink;
  LRESULT r = 0;
  int status = SendToDriver(target, message, 0, 0, &r);
  if (result) *result = (long)r;
  return status;
}

int InfoHost::SetMode(int device, int mode) {
  auto it = devices.find(device);
  if (it == devices.end()) return -1;
  it->second.mode = mode;
  return 0;
}

void InfoHost::Supervise() {
  for (auto& entry : devices) {
    Device& d = entry.second;
    if (d.reserve && !IsWindow(d.reserve)) {
      ODS("infodriver: second link of device %d gone", d.number);
      d.reserve = nullptr;
      NoteGone(d, 1);
    }
    if (!d.link || IsWindow(d.link)) continue;
    NoteGone(d, 0);
    if (!d.reserve) {
      ODS("infodriver: link of device %d gone", d.number);
      d.link = nullptr;
      continue;
    }
    // The active link vanished and a reserve lives: ask it to take over, and
    // ask again a little later while it declines.
    DWORD now = GetTickCount();
    auto asked = failoverAsked.find(d.number);
    if (asked != failoverAsked.end() && now - asked->second < kFailoverRetryMs) continue;
    failoverAsked[d.number] = now;
    LRESULT could = 0;
    SendToDriver(d.reserve, WM_INFO_INQGOTXRX, 0, 0, &could);
    ODS("infodriver: device %d lost its active link; the second link answers %ld", d.number, (long)could);
    if (could != 1) continue;
    HWND reserve = d.reserve;
    LRESULT went = 0;
    SendToDriver(reserve, WM_INFO_GOTXRX, 0, 0, &went);
    ODS("infodriver: device %d handed over to the second link (answer %ld)", d.number, (long)went);
    d.link = reserve;
    d.reserve = nullptr;
    d.reserveTold = false;
    failoverAsked.erase(d.number);
    // The reserve's view is the main's now; no reserve is left.
    d.views[0] = std::move(d.views[1]);
    d.views[1] = Device::View();
    PublishDriver(d, 0);
    PublishDriver(d, 1);
  }
}

std::shared_ptr<SlotEventQueue> InfoHost::Subscribe(int device, std::function<void()> notify, bool drivers,
                                                    int linesDevice) {
  auto q = std::make_shared<SlotEventQueue>(device, std::move(notify), &lostEvents);
  q->bDrivers = drivers;
  q->iLinesDevice = linesDevice;
  std::lock_guard<std::mutex> lock(subMtx);
  subscribers.insert(q);
  return q;
}

size_t InfoHost::Subscribers() {
  std::lock_guard<std::mutex> lock(subMtx);
  return subscribers.size();
}

DriverState InfoHost::DriverOf(const Device& d, int role) {
  const Device::View& v = d.views[role];
  HWND link = role == 0 ? d.link : d.reserve;
  DriverState s;
  s.role = role;
  s.known = v.known;
  s.live = link && IsWindow(link);
  // A driver whose window went before supervision saw it is gone now.
  s.goneAt = s.known && !s.live ? (v.goneAt ? v.goneAt : InfoHostNowMs()) : 0;
  s.statusAt = v.statusAt;
  s.status = v.status;
  return s;
}

void InfoHost::NoteGone(Device& d, int role) {
  Device::View& v = d.views[role];
  if (!v.known || v.goneAt) return;
  v.goneAt = InfoHostNowMs();
  PublishDriver(d, role);
}

void InfoHost::PublishDriver(const Device& d, int role) {
  std::lock_guard<std::mutex> lock(subMtx);
  std::shared_ptr<const DriverState> state;
  for (auto& q : subscribers) {
    if (!q->bDrivers || (q->iDevice != 0 && q->iDevice != d.number)) continue;
    if (!state) state = std::make_shared<DriverState>(DriverOf(d, role));
    SlotEvent e;
    e.device = d.number;
    e.kind = SlotEvent::kDriver;
    e.role = role;
    e.driver = state;
    q->Push(e);
  }
}

void InfoHost::PublishLine(const Device& d, int role, const DriverLine& line) {
  std::lock_guard<std::mutex> lock(subMtx);
  for (auto& q : subscribers) {
    if (q->iLinesDevice != d.number) continue;
    SlotEvent e;
    e.device = d.number;
    e.text = line.text;
    e.kind = SlotEvent::kLine;
    e.role = role;
    e.at = line.at;
    e.seq = line.seq;
    q->Push(e);
  }
}

void InfoHost::Unsubscribe(const std::shared_ptr<SlotEventQueue>& q) {
  std::lock_guard<std::mutex> lock(subMtx);
  subscribers.erase(q);
}
