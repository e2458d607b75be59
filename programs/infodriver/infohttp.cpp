/*
** The infodriver host's network side: a small HTTP interface on 127.0.0.1.
**
**   GET  /devices                              registered devices
**   GET  /devices/{d}/slots/{s}                one slot
**   GET  /devices/{d}/slots?first=a&last=b     a range of slots
**   PUT  /devices/{d}/slots/{s}  {"text":..}   a change request from the network,
**                                              answered with the text as the driver left it
**   GET  /devices/{d}/mode                     the device's transmit/receive mode
**   PUT  /devices/{d}/mode       {"mode":n}
**   POST /devices/{d}/requests/{name}[?link=reserve]
**        name: close, gorxonly, gotxrx, inqgotxrx, alive, deviceidinuse;
**        answered with the driver's result
**   GET  /events[?device=d][&status=1][&lines=d]
**                                              every publication as Server-Sent Events;
**                                              status=1 adds the drivers' states ("driver"
**                                              events, and "alive" once a quiet second),
**                                              lines=d the list lines of device d's drivers
**   GET  /health, /metrics, /devices/{d}/driver   health, metrics, the drivers' own view (infoops.cpp)
**   GET  /                                     the operator page (infoweb.cpp)
**
** Errors are JSON {"error": "..."} with 400 (bad slot, text over 255 bytes,
** bad body), 404 (unknown device or path), 409 (the device has no live
** driver), 413 (a body over the limit, refused unread), 422 (the driver
** refused the request's text; the body also says "refused": true and gives
** the slot's text) or 504 (the driver did not answer in time). Nothing
** changes on an error.
**
** The HTTP side runs on threads of its own (httpserve.h): requests that
** touch devices are carried out on the host's window thread (Execute), event
** streams are fed from the host's publications without a thread each.
*/
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "httpserve.h"
#include "infohost.h"
#include "infoops.h"
#include "infoweb.h"
#include "libgeneral.h"
#include "libinfolink.h"

using json = nlohmann::json;

namespace {

constexpr size_t kMaxBody = 16 * 1024;  // a slot's text, escaped as JSON, fits many times over
constexpr size_t kEventsPerPull = 500;
// Slot publications a stream takes at a time, in bytes: what waits for a
// client that does not read is kept once, in the host's log, not in each
// connection.
constexpr size_t kPullBytes = 16 * 1024;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void Reply(httpserve::Response& res, int status, const json& body) {
  res.status = status;
  res.contentType = "application/json";
  res.body = Dump(body) + "\n";
}

void Error(httpserve::Response& res, int status, const std::string& message) {
  Reply(res, status, json{{"error", message}});
}

// A whole decimal number in range, or false.
bool ParseInt(const std::string& text, long lo, long hi, long* out) {
  return ParseWholeNumber(text.c_str(), lo, hi, out);
}

bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }
bool Lower(const std::string& s) { return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos; }

const char* kSlotRange = "slot must be a number from 1 to 4096";
const char* kDeviceRange = "device must be a number from 1 to 999";

struct RequestName {
  const char* name;
  unsigned int message;
};
const RequestName kRequests[] = {
    {"close", WM_INFO_CLOSE},     {"gorxonly", WM_INFO_GORXONLY}, {"gotxrx", WM_INFO_GOTXRX},
    {"inqgotxrx", WM_INFO_INQGOTXRX}, {"alive", WM_INFO_ALIVE},   {"deviceidinuse", WM_INFO_DEVICEIDINUSE},
};

json DeviceJson(const InfoHost::Device& d) {
  json j{{"device", d.number},
         {"link", (unsigned long)(uintptr_t)d.link},
         {"linkAlive", d.link && IsWindow(d.link)},
         {"reserve", (unsigned long)(uintptr_t)d.reserve},
         {"reserveAlive", d.reserve && IsWindow(d.reserve)},
         {"mode", d.mode}};
  InfoOpsDeviceFields(d, &j);
  return j;
}

// A slot as the routes give it: with the host's time of its last change
// (Unix milliseconds) when it ever changed.
json SlotJson(const InfoHost::Device& d, long slot) {
  json j{{"slot", slot}, {"text", d.slots[slot]}};
  if (d.changedAt[slot]) j["changed"] = d.changedAt[slot];
  return j;
}

std::string NoAnswer(long device) {
  return "the driver of device " + std::to_string(device) + " did not answer in time; nothing was changed";
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

// A slot's publication as the event stream sends it; the host makes it once
// for every stream.
std::string SlotEventText(const SlotEvent& e) {
  json j{{"device", e.device}, {"slot", e.slot}, {"text", e.text}};
  if (e.at) j["changed"] = e.at;
  return "event: slot\ndata: " + Dump(j) + "\n\n";
}

// One subscriber's events as an event stream: the drivers' states and lines
// it asked for from its queue, then the slot publications from the host's
// log. A comment at once tells the client it is subscribed, one after each
// quiet second keeps the stream alive and lets a closed client be noticed.
class EventStream : public httpserve::Stream {
 public:
  // heartbeat: a quiet second is told as an "alive" event, which a page can
  // watch for (a comment is not seen by browsers' event sources).
  EventStream(InfoHost& host, bool heartbeat = false) : host_(host), heartbeat_(heartbeat) {}
  void Attach(std::shared_ptr<SlotEventQueue> queue, std::shared_ptr<SlotLog::Reader> reader) {
    queue_ = std::move(queue);
    reader_ = std::move(reader);
  }

  std::string Pull() override {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      last_ = now;
      return ": subscribed\n\n";
    }
    size_t lost = 0, slotsLost = 0;
    bool moreSlots = false;
    std::vector<SlotEvent> events = queue_->Wait(0, &lost, kEventsPerPull);
    std::string slots = host_.Publications().Take(*reader_, kPullBytes, &slotsLost, &moreSlots);
    std::string out;
    lost += slotsLost;
    if (lost) out += "event: lost\ndata: {\"lost\":" + std::to_string(lost) + "}\n\n";
    for (const SlotEvent& e : events) out += e.kind == SlotEvent::kSlot ? SlotEventText(e) : InfoOpsEventText(e);
    out += slots;
    // The rest next time round.
    if ((events.size() == kEventsPerPull && !queue_->Empty()) || moreSlots) Wake();
    if (out.empty()) {
      if (now - last_ < std::chrono::seconds(1)) return "";
      out = heartbeat_ ? "event: alive\ndata: {}\n\n" : ": alive\n\n";
    }
    last_ = now;
    return out;
  }

  void Closed() override {
    if (queue_) host_.Unsubscribe(queue_);
    if (reader_) host_.Publications().Unsubscribe(reader_);
  }

 private:
  InfoHost& host_;
  bool heartbeat_;
  std::shared_ptr<SlotEventQueue> queue_;
  std::shared_ptr<SlotLog::Reader> reader_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_;
};

class Routes {
 public:
  explicit Routes(InfoHost& host) : host_(host) {}
  InfoOpsCounters counters;

  void Handle(const httpserve::Request& req, httpserve::Response& res) {
    // Requests from other web pages, or addressed by a name that is not
    // loopback, are refused before anything else.
    std::string why;
    if (!InfoWebAllowed(req, &why)) return Error(res, 403, why);
    if (InfoWebServe(req, res)) return;
    if (InfoOpsServe(host_, counters, req, res)) return;
    std::vector<std::string> p = Split(req.path);
    const std::string& m = req.method;
    if (p.size() == 1 && p[0] == "devices" && m == "GET") return Devices(res);
    if (p.size() == 1 && p[0] == "events" && m == "GET") return Events(req, res);
    if (p.size() >= 3 && p[0] == "devices" && Digits(p[1])) {
      long device = 0;
      if (!ParseInt(p[1], 1, INFOHOST_MAX_DEVICE, &device)) return Error(res, 400, kDeviceRange);
      if (p.size() == 4 && p[2] == "slots" && Digits(p[3])) {
        long slot = 0;
        if (!ParseInt(p[3], 1, INFOHOST_SLOTS, &slot)) return Error(res, 400, kSlotRange);
        if (m == "GET") return GetSlot(device, slot, res);
        if (m == "PUT") return PutSlot(device, slot, req, res);
      }
      if (p.size() == 3 && p[2] == "slots" && m == "GET") return GetSlots(device, req, res);
      if (p.size() == 3 && p[2] == "mode" && m == "GET") return GetMode(device, res);
      if (p.size() == 3 && p[2] == "mode" && m == "PUT") return PutMode(device, req, res);
      if (p.size() == 4 && p[2] == "requests" && Lower(p[3]) && m == "POST") return Post(device, p[3], req, res);
    }
    Error(res, 404, "no such path");
  }

 private:
  // Runs fn with the device on the window thread, or answers 404.
  void WithDevice(long device, httpserve::Response& res, const std::function<void(const InfoHost::Device&)>& fn) {
    host_.Execute([&] {
      const InfoHost::Device* d = host_.FindDevice((int)device);
      if (!d) return Error(res, 404, "unknown device " + std::to_string(device));
      fn(*d);
    });
  }

  void Devices(httpserve::Response& res) {
    json list = json::array();
    host_.Execute([&] {
      for (const InfoHost::Device* d : host_.Devices()) list.push_back(DeviceJson(*d));
    });
    Reply(res, 200, json{{"devices", list}});
  }

  void GetSlot(long device, long slot, httpserve::Response& res) {
    WithDevice(device, res, [&](const InfoHost::Device& d) {
      json j = SlotJson(d, slot);
      j["device"] = d.number;
      Reply(res, 200, j);
    });
  }

  void GetSlots(long device, const httpserve::Request& req, httpserve::Response& res) {
    long first = 1, last = INFOHOST_SLOTS;
    if (req.HasParam("first") && !ParseInt(req.Param("first"), 1, INFOHOST_SLOTS, &first))
      return Error(res, 400, kSlotRange);
    if (req.HasParam("last") && !ParseInt(req.Param("last"), 1, INFOHOST_SLOTS, &last))
      return Error(res, 400, kSlotRange);
    if (first > last) return Error(res, 400, "first must not be above last");
    WithDevice(device, res, [&](const InfoHost::Device& d) {
      json slots = json::array();
      for (long s = first; s <= last; s++) slots.push_back(SlotJson(d, s));
      Reply(res, 200, json{{"device", d.number}, {"slots", slots}});
    });
  }

  void PutSlot(long device, long slot, const httpserve::Request& req, httpserve::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string())
      return Error(res, 400, "body must be {\"text\": \"...\"}");
    std::string text = body["text"].get<std::string>();
    if (text.size() > INFOHOST_SLOT_CHARS)
      return Error(res, 400, "text is " + std::to_string(text.size()) + " bytes; a slot holds at most 255 bytes");
    if (text.find('\0') != std::string::npos) return Error(res, 400, "text must not hold a NUL character");
    host_.Execute([&] {
      if (!host_.FindDevice((int)device)) return Error(res, 404, "unknown device " + std::to_string(device));
      long result = 0;
      switch (host_.RequestSlot((int)device, (int)slot, &text, &result)) {
        case InfoHost::kDone:
          if (result == INFO_SLOTREQUEST_REFUSED)
            return Reply(res, 422,
                         json{{"error", "the driver refused the text; nothing was changed"},
                              {"refused", true},
                              {"device", device},
                              {"slot", slot},
                              {"text", text},
                              {"result", result}});
          return Reply(res, 200, json{{"device", device}, {"slot", slot}, {"text", text}, {"result", result}});
        case InfoHost::kNoAnswer:
          return Error(res, 504, NoAnswer(device));
        default:
          return Error(res, 409, "device " + std::to_string(device) + " has no live driver");
      }
    });
  }

  void GetMode(long device, httpserve::Response& res) {
    WithDevice(device, res, [&](const InfoHost::Device& d) { Reply(res, 200, json{{"device", d.number}, {"mode", d.mode}}); });
  }

  void PutMode(long device, const httpserve::Request& req, httpserve::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("mode") || !body["mode"].is_number_integer())
      return Error(res, 400, "body must be {\"mode\": n}");
    long mode = body["mode"].get<long>();
    if (mode < 0 || mode > 65535) return Error(res, 400, "mode must be from 0 to 65535");
    host_.Execute([&] {
      if (host_.SetMode((int)device, (int)mode) != 0) return Error(res, 404, "unknown device " + std::to_string(device));
      Reply(res, 200, json{{"device", device}, {"mode", mode}});
    });
  }

  void Post(long device, const std::string& name, const httpserve::Request& req, httpserve::Response& res) {
    const RequestName* request = nullptr;
    for (const RequestName& r : kRequests) {
      if (name == r.name) request = &r;
    }
    if (!request)
      return Error(res, 404, "unknown request; one of close, gorxonly, gotxrx, inqgotxrx, alive, deviceidinuse");
    bool toReserve = req.Param("link") == "reserve";
    host_.Execute([&] {
      if (!host_.FindDevice((int)device)) return Error(res, 404, "unknown device " + std::to_string(device));
      long result = 0;
      switch (host_.SendRequest((int)device, request->message, toReserve, &result)) {
        case InfoHost::kDone:
          return Reply(res, 200, json{{"device", device}, {"request", request->name}, {"result", result}});
        case InfoHost::kNoAnswer:
          return Error(res, 504, NoAnswer(device));
        default:
          return Error(res, 409, std::string("device ") + std::to_string(device) + " has no live " +
                                     (toReserve ? "second link" : "driver"));
      }
    });
  }

  void Events(const httpserve::Request& req, httpserve::Response& res) {
    long device = 0;
    long lines = 0;
    if (req.HasParam("device") && !ParseInt(req.Param("device"), 1, INFOHOST_MAX_DEVICE, &device))
      return Error(res, 400, kDeviceRange);
    if (req.HasParam("lines") && !ParseInt(req.Param("lines"), 1, INFOHOST_MAX_DEVICE, &lines))
      return Error(res, 400, kDeviceRange);
    bool status = req.Param("status") == "1";
    auto stream = std::make_shared<EventStream>(host_, status);
    std::weak_ptr<EventStream> weak = stream;
    auto wake = [weak] {
      if (auto s = weak.lock()) s->Wake();
    };
    stream->Attach(host_.Subscribe((int)device, wake, status, (int)lines),
                   host_.Publications().Subscribe((int)device, wake));
    res.stream = stream;
  }

  InfoHost& host_;
};

}  // namespace

struct InfoHttp::Impl {
  Routes routes;
  std::unique_ptr<httpserve::Server> server;
  explicit Impl(InfoHost& h) : routes(h) { h.SetSlotFormat(SlotEventText); }
};

InfoHttp::InfoHttp(InfoHost& host) : impl(new Impl(host)) {}

InfoHttp::~InfoHttp() { Stop(); }

void InfoHttp::Stop() {
  if (impl && impl->server) impl->server->Stop();
}

bool InfoHttp::Start(int port, std::string* error, int* boundPort) {
  httpserve::Limits limits;
  limits.maxBody = kMaxBody;
  // A stream takes more only once its last text is out: a client that stops
  // reading holds at most one piece here (the system's socket buffer holds
  // what went before, the host's log what comes after).
  limits.streamBacklog = 0;
  Impl* p = impl.get();
  p->server.reset(new httpserve::Server(
      [p](const httpserve::Request& req, httpserve::Response& res) { p->routes.Handle(req, res); }, limits));
  httpserve::Server* server = p->server.get();
  p->routes.counters.answers = [server] { return server->AnswerCounts(); };
  int bound = 0;
  if (!p->server->Start("127.0.0.1", port, &bound, error)) return false;
  if (boundPort) *boundPort = bound;
  return true;
}
