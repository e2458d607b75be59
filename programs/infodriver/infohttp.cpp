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
**   GET  /events[?device=d]                    every publication, as Server-Sent Events
**   GET  /                                     the operator page (infoweb.cpp)
**
** Errors are JSON {"error": "..."} with 400 (bad slot, text over 255
** characters, bad body), 404 (unknown device or path) or 409 (the device has
** no live driver). Nothing changes on an error.
*/
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "infohost.h"
#include "infoweb.h"
#include "libinfolink.h"

using json = nlohmann::json;

struct InfoHttp::Impl {
  InfoHost& host;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> stopping{false};
  explicit Impl(InfoHost& h) : host(h) {}
};

namespace {

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body) + "\n", "application/json");
}

void Error(httplib::Response& res, int status, const std::string& message) {
  Reply(res, status, json{{"error", message}});
}

// A whole decimal number in range, or false.
bool ParseInt(const std::string& text, long lo, long hi, long* out) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

const char* kSlotRange = "slot must be a number from 1 to 4096";

struct RequestName {
  const char* name;
  unsigned int message;
};
const RequestName kRequests[] = {
    {"close", WM_INFO_CLOSE},     {"gorxonly", WM_INFO_GORXONLY}, {"gotxrx", WM_INFO_GOTXRX},
    {"inqgotxrx", WM_INFO_INQGOTXRX}, {"alive", WM_INFO_ALIVE},   {"deviceidinuse", WM_INFO_DEVICEIDINUSE},
};

json DeviceJson(const InfoHost::Device& d) {
  return json{{"device", d.number},
              {"link", (unsigned long)(uintptr_t)d.link},
              {"linkAlive", d.link && IsWindow(d.link)},
              {"reserve", (unsigned long)(uintptr_t)d.reserve},
              {"reserveAlive", d.reserve && IsWindow(d.reserve)},
              {"mode", d.mode}};
}

}  // namespace

InfoHttp::InfoHttp(InfoHost& host) : impl(new Impl(host)) {}

InfoHttp::~InfoHttp() { Stop(); }

void InfoHttp::Stop() {
  if (!impl) return;
  impl->stopping = true;
  impl->server.stop();
  if (impl->thread.joinable()) impl->thread.join();
}

bool InfoHttp::Start(int port, std::string* error, int* boundPort) {
  Impl* p = impl.get();
  InfoHost& host = p->host;
  httplib::Server& srv = p->server;

  // The device from the path, or an error reply; runs on the window thread.
  auto withDevice = [&host](const httplib::Request& req, httplib::Response& res,
                            const std::function<void(const InfoHost::Device&)>& fn) {
    long device = 0;
    if (!ParseInt(req.matches[1], 1, INFOHOST_MAX_DEVICE, &device)) {
      Error(res, 400, "device must be a number from 1 to 999");
      return;
    }
    host.Execute([&] {
      const InfoHost::Device* d = host.FindDevice((int)device);
      if (!d) {
        Error(res, 404, "unknown device " + std::to_string(device));
        return;
      }
      fn(*d);
    });
  };

  srv.Get("/devices", [&host](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    host.Execute([&] {
      for (const InfoHost::Device* d : host.Devices()) list.push_back(DeviceJson(*d));
    });
    Reply(res, 200, json{{"devices", list}});
  });

  srv.Get(R"(/devices/(\d+)/slots/(\d+))", [withDevice](const httplib::Request& req, httplib::Response& res) {
    long slot = 0;
    if (!ParseInt(req.matches[2], 1, INFOHOST_SLOTS, &slot)) return Error(res, 400, kSlotRange);
    withDevice(req, res, [&](const InfoHost::Device& d) {
      Reply(res, 200, json{{"device", d.number}, {"slot", slot}, {"text", d.slots[slot]}});
    });
  });

  srv.Get(R"(/devices/(\d+)/slots)", [withDevice](const httplib::Request& req, httplib::Response& res) {
    long first = 1, last = INFOHOST_SLOTS;
    if (req.has_param("first") && !ParseInt(req.get_param_value("first"), 1, INFOHOST_SLOTS, &first))
      return Error(res, 400, kSlotRange);
    if (req.has_param("last") && !ParseInt(req.get_param_value("last"), 1, INFOHOST_SLOTS, &last))
      return Error(res, 400, kSlotRange);
    if (first > last) return Error(res, 400, "first must not be above last");
    withDevice(req, res, [&](const InfoHost::Device& d) {
      json slots = json::array();
      for (long s = first; s <= last; s++) slots.push_back(json{{"slot", s}, {"text", d.slots[s]}});
      Reply(res, 200, json{{"device", d.number}, {"slots", slots}});
    });
  });

  srv.Put(R"(/devices/(\d+)/slots/(\d+))", [&host](const httplib::Request& req, httplib::Response& res) {
    long device = 0, slot = 0;
    if (!ParseInt(req.matches[1], 1, INFOHOST_MAX_DEVICE, &device))
      return Error(res, 400, "device must be a number from 1 to 999");
    if (!ParseInt(req.matches[2], 1, INFOHOST_SLOTS, &slot)) return Error(res, 400, kSlotRange);
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string())
      return Error(res, 400, "body must be {\"text\": \"...\"}");
    std::string text = body["text"].get<std::string>();
    if (text.size() > INFOHOST_SLOT_CHARS)
      return Error(res, 400, "text is " + std::to_string(text.size()) + " characters; a slot holds at most 255");
    if (text.find('\0') != std::string::npos) return Error(res, 400, "text must not hold a NUL character");
    host.Execute([&] {
      if (!host.FindDevice((int)device)) return Error(res, 404, "unknown device " + std::to_string(device));
      long result = 0;
      if (host.RequestSlot((int)device, (int)slot, &text, &result) != 0)
        return Error(res, 409, "device " + std::to_string(device) + " has no live driver");
      Reply(res, 200, json{{"device", device}, {"slot", slot}, {"text", text}, {"result", result}});
    });
  });

  srv.Get(R"(/devices/(\d+)/mode)", [withDevice](const httplib::Request& req, httplib::Response& res) {
    withDevice(req, res, [&](const InfoHost::Device& d) { Reply(res, 200, json{{"device", d.number}, {"mode", d.mode}}); });
  });

  srv.Put(R"(/devices/(\d+)/mode)", [&host](const httplib::Request& req, httplib::Response& res) {
    long device = 0;
    if (!ParseInt(req.matches[1], 1, INFOHOST_MAX_DEVICE, &device))
      return Error(res, 400, "device must be a number from 1 to 999");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("mode") || !body["mode"].is_number_integer())
      return Error(res, 400, "body must be {\"mode\": n}");
    long mode = body["mode"].get<long>();
    if (mode < 0 || mode > 65535) return Error(res, 400, "mode must be from 0 to 65535");
    host.Execute([&] {
      if (host.SetMode((int)device, (int)mode) != 0) return Error(res, 404, "unknown device " + std::to_string(device));
      Reply(res, 200, json{{"device", device}, {"mode", mode}});
    });
  });

  srv.Post(R"(/devices/(\d+)/requests/([a-z]+))", [&host](const httplib::Request& req, httplib::Response& res) {
    long device = 0;
    if (!ParseInt(req.matches[1], 1, INFOHOST_MAX_DEVICE, &device))
      return Error(res, 400, "device must be a number from 1 to 999");
    const RequestName* request = nullptr;
    for (const RequestName& r : kRequests) {
      if (req.matches[2] == r.name) request = &r;
    }
    if (!request)
      return Error(res, 404, "unknown request; one of close, gorxonly, gotxrx, inqgotxrx, alive, deviceidinuse");
    bool toReserve = req.has_param("link") && req.get_param_value("link") == "reserve";
    host.Execute([&] {
      if (!host.FindDevice((int)device)) return Error(res, 404, "unknown device " + std::to_string(device));
      long result = 0;
      if (host.SendRequest((int)device, request->message, toReserve, &result) != 0)
        return Error(res, 409, std::string("device ") + std::to_string(device) + " has no live " +
                                   (toReserve ? "second link" : "driver"));
      Reply(res, 200, json{{"device", device}, {"request", request->name}, {"result", result}});
    });
  });

  srv.Get("/events", [&host, p](const httplib::Request& req, httplib::Response& res) {
    long device = 0;
    if (req.has_param("device") && !ParseInt(req.get_param_value("device"), 1, INFOHOST_MAX_DEVICE, &device))
      return Error(res, 400, "device must be a number from 1 to 999");
    auto queue = host.Subscribe((int)device);
    res.set_header("Cache-Control", "no-cache");
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue, p, started](size_t, httplib::DataSink& sink) {
          // A comment at once tells the client it is subscribed; one on every
          // quiet second keeps the stream alive and lets a closed client be
          // noticed.
          if (!*started) {
            *started = true;
            static const char hello[] = ": subscribed\n\n";
            return sink.write(hello, sizeof hello - 1);
          }
          size_t lost = 0;
          std::vector<SlotEvent> events = queue->Wait(1000, &lost);
          std::string out;
          if (lost) out += "event: lost\ndata: {\"lost\":" + std::to_string(lost) + "}\n\n";
          for (const SlotEvent& e : events) {
            out += "event: slot\ndata: " + Dump(json{{"device", e.device}, {"slot", e.slot}, {"text", e.text}}) + "\n\n";
          }
          if (out.empty()) out = ": alive\n\n";
          if (p->stopping || !sink.write(out.data(), out.size())) return false;
          return true;
        },
        [&host, queue](bool) { host.Unsubscribe(queue); });
  });

  // Requests from other web pages, or addressed by a name that is not
  // loopback, are refused before they reach a route.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string why;
    if (InfoWebAllowed(req, &why)) return httplib::Server::HandlerResponse::Unhandled;
    Error(res, 403, why);
    return httplib::Server::HandlerResponse::Handled;
  });
  InfoWebRoutes(srv);

  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Error(res, res.status, res.status == 404 ? "no such path" : "request failed");
  });

  int bound = port;
  if (port == 0) {
    bound = srv.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      if (error) *error = "cannot listen on 127.0.0.1";
      return false;
    }
  } else if (!srv.bind_to_port("127.0.0.1", port)) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (is the port in use?)";
    return false;
  }
  if (boundPort) *boundPort = bound;
  p->thread = std::thread([p] { p->server.listen_after_bind(); });
  return true;
}
