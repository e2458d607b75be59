/*
** The infodriver host's answers for operating it:
**
**   GET /health                 200 and each device's drivers and link states
**   GET /metrics                the Prometheus text exposition format
**   GET /devices/{d}/driver     the drivers' own view: status and list lines
**
** The drivers' view comes from the messages of the driver's own
** (WM_INFO_DRIVERSTATUS, WM_INFO_DRIVERLINE) that a driver sends to a host
** that announced it takes them.
*/
#include "infoops.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "libgeneral.h"

using json = nlohmann::json;

namespace {

// Role 0 is the main driver and role 1 the reserve; callers index with role & 1 where the role
// comes from outside, so any int gives one of the two names.
const char* const kRoles[2] = {"main", "reserve"};

// Compact output on one line with no indentation; invalid UTF-8 in a string is replaced rather
// than making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every JSON answer ends with a newline.
void Reply(httpserve::Response& res, int status, const json& body) {
  res.status = status;
  res.contentType = "application/json";
  res.body = Dump(body) + "\n";
}

// Status values under any key but these three are reported as numbers; strtoull turns text that is
// not a number, such as "abc", into 0.
bool IsNumberKey(const std::string& key) { return key != "title" && key != "router" && key != "console"; }

// Zero stands for "never" and is reported as null.
json Millis(int64_t ms) { return ms ? json(ms) : json(nullptr); }

// The driver's status map is copied key by key, numbers converted as IsNumberKey decides, and put
// beside the driver's state; "gone" means the host knew the driver and it is no longer live.
json DriverJson(const DriverState& s) {
  json status = json::object();
  for (const auto& kv : s.status) {
    if (IsNumberKey(kv.first))
      status[kv.first] = strtoull(kv.second.c_str(), nullptr, 10);
    else
      status[kv.first] = kv.second;
  }
  return json{{"role", kRoles[s.role & 1]},
              {"known", s.known},
              {"live", s.live},
              {"gone", s.known && !s.live},
              {"goneAt", Millis(s.goneAt)},
              {"statusAt", Millis(s.statusAt)},
              {"status", status}};
}

// Null when the driver of that role has sent no value under the key; otherwise it points into the
// device's status map.
const std::string* StatusValue(const InfoHost::Device& d, int role, const std::string& key) {
  auto it = d.views[role].status.find(key);
  return it == d.views[role].status.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------ the metrics

// Label values here are device numbers and fixed words; they are escaped
// all the same, as the format asks.
std::string Escape(const std::string& v) {
  // Backslash and quote get a backslash before them and a newline becomes the two characters \n,
  // so a"b is written as a\"b.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Families are written in the order they are first named; each with its
// help and type once, then its samples. A counter's family is named as its
// samples are, with "_total".
class Metrics {
 public:
  // A name already registered keeps its first type, help and place in the output; calling it again
  // is harmless.
  void Family(const std::string& name, const char* type, const char* help) {
    if (index_.count(name)) return;
    index_[name] = families_.size();
    families_.push_back({name, type, help, {}});
  }
  // The family must be registered first: index_.at throws for an unknown name. With labels device
  // 7 and driver main and value 1 the line is tarvik_driver_live{device="7",driver="main"} 1.
  void Sample(const std::string& family, const std::vector<std::pair<std::string, std::string>>& labels,
              const std::string& value) {
    std::string line = family;
    if (!labels.empty()) {
      line += '{';
      for (size_t i = 0; i < labels.size(); i++) {
        if (i) line += ',';
        line += labels[i].first + "=\"" + Escape(labels[i].second) + "\"";
      }
      line += '}';
    }
    families_[index_.at(family)].samples.push_back(line + " " + value);
  }
  // A family with no samples is left out entirely, header lines included.
  std::string Text() const {
    std::string out;
    for (const auto& f : families_) {
      if (f.samples.empty()) continue;
      out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
      for (const auto& s : f.samples) out += s + "\n";
    }
    return out;
  }

 private:
  struct Fam {
    std::string name, type, help;
    std::vector<std::string> samples;
  };
  std::vector<Fam> families_;
  std::map<std::string, size_t> index_;
};

// Milliseconds to seconds with three decimals: 1500 gives "1.500".
std::string Seconds(int64_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", ms / 1000.0);
  return text;
}

// One device's families.
void DeviceMetrics(const InfoHost::Device& d, int64_t now, Metrics& m) {
  const std::string dev = std::to_string(d.number);
  for (int role = 0; role < 2; role++) {
    DriverState s = InfoHost::DriverOf(d, role);
    // A reserve the host never knew gets only a live sample of 0. A main driver always gets its
    // full set, drawn from whatever status it has.
    if (role == 1 && !s.known) {
      m.Sample("tarvik_driver_live", {{"device", dev}, {"driver", kRoles[role]}}, "0");
      continue;
    }
    const std::string r = kRoles[role];
    m.Sample("tarvik_driver_live", {{"device", dev}, {"driver", r}}, s.live ? "1" : "0");
    auto value = [&](const char* key) { return StatusValue(d, role, key); };
    if (const std::string* mode = value("mode"))
      m.Sample("tarvik_driver_mode", {{"device", dev}, {"driver", r}}, *mode);
    // statusAt of zero means no status has come yet, so no age is reported.
    if (s.statusAt)
      m.Sample("tarvik_driver_status_age_seconds", {{"device", dev}, {"driver", r}}, Seconds(now - s.statusAt));
    for (const char* link : {"router", "console"}) {
      std::vector<std::pair<std::string, std::string>> labels = {{"device", dev}, {"driver", r}, {"link", link}};
      std::string state = InfoOpsLinkState(d, role, link);
      // An unknown state gives neither family. Otherwise one tarvik_link_state sample is written
      // per listed state, 1 only for the current one. A state outside the four gives link_up 0 and
      // every state 0.
      if (state != "unknown") {
        m.Sample("tarvik_link_up", labels, state == "up" ? "1" : "0");
        for (const char* each : {"up", "down", "connecting", "silent"}) {
          auto with = labels;
          with.push_back({"state", each});
          m.Sample("tarvik_link_state", with, state == each ? "1" : "0");
        }
      }
      const std::string prefix = link;
      // The status key is the link name with "_last_rx", such as router_last_rx, read as a time in
      // milliseconds; "0" means nothing was received yet.
      const std::string* last = value((prefix + "_last_rx").c_str());
      if (last && *last != "0") {
        int64_t at = (int64_t)strtoull(last->c_str(), nullptr, 10);
        // A receive time ahead of now is clamped to 0 seconds. With now 10000 and at 8500 the
        // value is "1.500".
        m.Sample("tarvik_link_seconds_since_receive", labels, Seconds(now > at ? now - at : 0));
      }
      // Counter values are passed on as the driver sent them, without conversion.
      if (const std::string* n = value((prefix + "_reconnects").c_str()))
        m.Sample("tarvik_link_reconnects_total", labels, *n);
    }
    // The window's six counters: "P" router, "E" console, "Device" the
    // infodriver side.
    const std::pair<const char*, const char*> counters[] = {
        {"router", "router"}, {"console", "console"}, {"device", "infodriver"}};
    // The first word builds the status key, such as device_tx, and the second is the label, so the
    // device counters appear as link="infodriver".
    for (const auto& c : counters) {
      std::vector<std::pair<std::string, std::string>> labels = {{"device", dev}, {"driver", r}, {"link", c.second}};
      if (const std::string* n = value((std::string(c.first) + "_tx").c_str()))
        m.Sample("tarvik_link_messages_sent_total", labels, *n);
      if (const std::string* n = value((std::string(c.first) + "_rx").c_str()))
        m.Sample("tarvik_link_messages_received_total", labels, *n);
    }
    if (const std::string* n = value("publications"))
      m.Sample("tarvik_slot_publications_total", {{"device", dev}, {"driver", r}}, *n);
    if (const std::string* n = value("requests_taken"))
      m.Sample("tarvik_slot_requests_total", {{"device", dev}, {"driver", r}, {"result", "taken"}}, *n);
    if (const std::string* n = value("requests_refused"))
      m.Sample("tarvik_slot_requests_total", {{"device", dev}, {"driver", r}, {"result", "refused"}}, *n);
  }
}

std::string MetricsText(InfoHost& host, const InfoOpsCounters& counters) {
  Metrics m;
  // Registering every device family first fixes the output order whatever device is read first;
  // families that get no samples are dropped by Text.
  m.Family("tarvik_driver_live", "gauge",
           "Whether the device's main or reserve driver is registered and alive (1) or not (0).");
  m.Family("tarvik_driver_mode", "gauge", "The driver's own mode: 0 not set, 1 RxOnly, 2 TxRx.");
  m.Family("tarvik_driver_status_age_seconds", "gauge", "Seconds since the driver last sent its status.");
  m.Family("tarvik_link_up", "gauge",
           "Whether the link (router, console) is up (1) or not (0) as the driver judges it.");
  m.Family("tarvik_link_state", "gauge",
           "The link's state as the driver judges it: 1 for the state it is in, 0 for the others.");
  m.Family("tarvik_link_seconds_since_receive", "gauge", "Seconds since the link last received a message.");
  m.Family("tarvik_link_reconnects_total", "counter",
           "Connection attempts the driver made on the link after it went down.");
  m.Family("tarvik_link_messages_sent_total", "counter",
           "Messages the driver sent on the link (the window's Tx counters).");
  m.Family("tarvik_link_messages_received_total", "counter",
           "Messages the driver received on the link (the window's Rx counters).");
  m.Family("tarvik_slot_publications_total", "counter", "Slot publications the driver made.");
  m.Family("tarvik_slot_requests_total", "counter", "Slot change requests the driver acted on (taken) or refused.");
  // One time is taken for the whole scrape, so every device's ages are measured from the same
  // moment.
  int64_t now = InfoHostNowMs();
  // Device state is read only inside host.Execute.
  host.Execute([&] {
    for (const InfoHost::Device* d : host.Devices()) DeviceMetrics(*d, now, m);
  });
  m.Family("tarvik_host_event_streams", "gauge", "Event streams open on the host.");
  m.Sample("tarvik_host_event_streams", {}, std::to_string(host.Subscribers()));
  m.Family("tarvik_host_http_requests_total", "counter", "HTTP requests the host answered, by status.");
  std::map<int, unsigned long long> answers;
  // answers may be an empty function; then only the 200 sample below is written.
  if (counters.answers) answers = counters.answers();
  // operator[] inserts a zero count for 200 when it is missing and leaves an existing count as it
  // is.
  answers[200];  // always a sample, so the family is there from the start
  for (const auto& a : answers)
    m.Sample("tarvik_host_http_requests_total", {{"status", std::to_string(a.first)}}, std::to_string(a.second));
  m.Family("tarvik_host_lost_publications_total", "counter",
           "Events dropped for event streams whose clients fell behind.");
  m.Sample("tarvik_host_lost_publications_total", {}, std::to_string((unsigned long long)host.LostEvents()));
  return m.Text();
}

// ------------------------------------------------------------ the routes

json Health(InfoHost& host) {
  json devices = json::array();
  host.Execute([&] {
    for (const InfoHost::Device* d : host.Devices()) {
      json j{{"device", d->number}};
      for (int role = 0; role < 2; role++) {
        DriverState s = InfoHost::DriverOf(*d, role);
        j[kRoles[role]] = json{{"live", s.live}, {"gone", s.known && !s.live}};
      }
      // Mode and link states come from the main driver only (role 0); a mode that is not a number
      // reads as 0 through atoi.
      const std::string* mode = StatusValue(*d, 0, "mode");
      j["mode"] = mode ? json(atoi(mode->c_str())) : json(nullptr);
      j["router"] = InfoOpsLinkState(*d, 0, "router");
      j["console"] = InfoOpsLinkState(*d, 0, "console");
      devices.push_back(j);
    }
  });
  // The time is taken after the devices are read.
  return json{{"status", "ok"}, {"time", InfoHostNowMs()}, {"devices", devices}};
}

void DriverView(InfoHost& host, long device, httpserve::Response& res) {
  host.Execute([&] {
    const InfoHost::Device* d = host.FindDevice((int)device);
    // An unknown device answers 404; the return leaves the lambda, so no 200 follows.
    if (!d) return Reply(res, 404, json{{"error", "unknown device " + std::to_string(device)}});
    json out{{"device", d->number}};
    for (int role = 0; role < 2; role++) {
      json view = DriverJson(InfoHost::DriverOf(*d, role));
      json lines = json::array();
      // Lines are listed in the order the device's view holds them.
      for (const DriverLine& l : d->views[role].lines)
        lines.push_back(json{{"seq", l.seq}, {"at", l.at}, {"text", l.text}});
      view["lines"] = lines;
      out[kRoles[role]] = view;
    }
    Reply(res, 200, out);
  });
}

}  // namespace

std::string InfoOpsLinkState(const InfoHost::Device& d, int role, const std::string& link) {
  // The driver's own status value wins over the slot.
  if (const std::string* v = StatusValue(d, role, link)) return *v;
  // Only the main driver falls back to the slots. Any link other than "router" reads slot 4094,
  // and slot values other than "1" and "0" give "unknown".
  if (role == 0) {
    const std::string& slot = d.slots[link == "router" ? 4093 : 4094];
    if (slot == "1") return "up";
    if (slot == "0") return "down";
  }
  return "unknown";
}

void InfoOpsDeviceFields(const InfoHost::Device& d, json* j) {
  DriverState main = InfoHost::DriverOf(d, 0), reserve = InfoHost::DriverOf(d, 1);
  // Mode and title come from the main driver's status; a missing value is null.
  const std::string* mode = StatusValue(d, 0, "mode");
  const std::string* title = StatusValue(d, 0, "title");
  (*j)["driverMode"] = mode ? json(atoi(mode->c_str())) : json(nullptr);
  (*j)["title"] = title ? json(*title) : json(nullptr);
  (*j)["router"] = InfoOpsLinkState(d, 0, "router");
  (*j)["console"] = InfoOpsLinkState(d, 0, "console");
  (*j)["gone"] = main.known && !main.live;
  (*j)["reserveGone"] = reserve.known && !reserve.live;
  (*j)["lastChange"] = d.lastAt ? json{{"slot", d.lastSlot}, {"at", d.lastAt}} : json(nullptr);
  (*j)["drivers"] = json{{"main", DriverJson(main)}, {"reserve", DriverJson(reserve)}};
}

// Server-sent event text: an event line, one data line and a blank line that ends the event. Dump
// writes no line breaks, so the JSON fits the single data line.
std::string InfoOpsEventText(const SlotEvent& e) {
  if (e.kind == SlotEvent::kDriver && e.driver) {
    json j = DriverJson(*e.driver);
    j["device"] = e.device;
    return "event: driver\ndata: " + Dump(j) + "\n\n";
  }
  if (e.kind == SlotEvent::kLine) {
    json j{{"device", e.device}, {"role", kRoles[e.role & 1]}, {"seq", e.seq}, {"at", e.at}, {"text", e.text}};
    return "event: line\ndata: " + Dump(j) + "\n\n";
  }
  // A driver event with no driver, and any other kind, gives empty text.
  return "";
}

bool InfoOpsServe(InfoHost& host, const InfoOpsCounters& counters, const httpserve::Request& req,
                  httpserve::Response& res) {
  // Only GETs are answered here; anything else returns false so other routes can try it.
  if (req.method != "GET") return false;
  if (req.path == "/health") {
    Reply(res, 200, Health(host));
    return true;
  }
  if (req.path == "/metrics") {
    res.status = 200;
    // The media type of the Prometheus text format, version 0.0.4.
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    res.body = MetricsText(host, counters);
    return true;
  }
  const char prefix[] = "/devices/";
  const char suffix[] = "/driver";
  const std::string& p = req.path;
  // The path must be longer than prefix and suffix together, so at least one character lies
  // between them: "/devices/12/driver" gives "12".
  if (p.size() > sizeof prefix - 1 + sizeof suffix - 1 && p.compare(0, sizeof prefix - 1, prefix) == 0 &&
      p.compare(p.size() - (sizeof suffix - 1), sizeof suffix - 1, suffix) == 0) {
    std::string number = p.substr(sizeof prefix - 1, p.size() - (sizeof prefix - 1) - (sizeof suffix - 1));
    // Anything but digits is not this route and is left to the others, such as
    // "/devices/abc/driver"; digits out of range get a 400 instead.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    long device = 0;
    if (!ParseWholeNumber(number.c_str(), 1, INFOHOST_MAX_DEVICE, &device)) {
      Reply(res, 400, json{{"error", "device must be a number from 1 to 999"}});
      return true;
    }
    DriverView(host, device, res);
    return true;
  }
  return false;
}
