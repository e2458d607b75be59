// The messages of the driver's own between the slot link and the host, and
// what the host makes of them for those who keep the drivers on air:
// cinfolink sends status and list lines only to a host that announced it
// takes them; the host keeps each driver's view (also once it went), puts it
// on its event stream for those who ask, and answers /health, /devices and
// /metrics (read here with the Prometheus client library's own parser).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <windows.h>
#include <nlohmann/json.hpp>

#include "libcopydata.h"
#include "libinfolink.h"
#include "rawhttp.h"
#include "testsupport.h"

using json = nlohmann::json;

namespace {

bool PumpUntil(const std::function<bool()>& pred, int ms) {
  return tt::WaitFor(
      [&] {
        PlatHandlePending();
        return pred();
      },
      ms);
}

struct Quiet : ccallback {
  int Callback(int, int, int, int, int, unsigned char*) override { return 1; }
};

// ---------------------------------------------------------------------------
// The link against a host in this process that answers registrations as the
// control system's infodriver does, and announces what the test says.

struct Received {
  unsigned msg;
  unsigned wParam;
  std::string text;
};

class FakeHost : public ccallback {
 public:
  explicit FakeHost(int caps, const char* title = "FakeInfodriver") : caps_(caps) {
    hWnd = CDCreateHiddenWindow("FakeInfodriverClass", title, Proc, this);
    channel_ = new ccopydata(this, (std::string("cd_") + title).c_str(), 0);
  }
  ~FakeHost() override {
    delete channel_;
    DestroyWindow(hWnd);
  }
  int Callback(int, int, int, int, int, unsigned char*) override { return 0; }

  HWND hWnd = nullptr;
  std::vector<Received> got;  // every message other than registration
  long setSlotAnswer = 1;     // 0: writes not taken, as a reserve link's
  bool announce = true;
  bool serve = true;      // answers registrations
  int registrations = 0;  // registrations that reached this window

  // A change request from the network to the link, as a host passes it on;
  // the link's answer.
  long SlotRequest(HWND link, int slot, const char* text) {
    char block[CD_BLOCK_SIZE] = {0};
    snprintf(block, sizeof block, "%s", text);
    return channel_->CDSendMessage(hWnd, link, WM_INFO_SLOTREQUEST, (unsigned)slot, (long)(intptr_t)block,
                                   (int)sizeof block, 1);
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (CDKeepCreateObject(hwnd, msg, lParam)) return 0;
    FakeHost* self = static_cast<FakeHost*>(CDWindowObject(hwnd));
    if (!self) return DefWindowProcA(hwnd, msg, wParam, lParam);
    switch (msg) {
      case WM_INFO_REGISTER:
        self->registrations++;
        if (!self->serve) return 0;
        SendMessageA((HWND)wParam, WM_INFO_HOSTWINDOW, (WPARAM)hwnd, 0);
        if (self->announce && self->caps_) SendMessageA((HWND)wParam, WM_INFO_HOSTCAPS, (WPARAM)self->caps_, 0);
        return 0;
      case WM_COPYDATA:
        self->channel_->CDReceiveMessage(hwnd, (HWND)wParam, reinterpret_cast<COPYDATASTRUCT*>(lParam));
        return 1;
      case WM_INFO_UNREGISTER: return 0;
      default:
        if (msg >= WM_USER && msg < WM_APP) {
          const char* text = self->channel_->IsReceivedBlock(reinterpret_cast<void*>(lParam))
                                 ? reinterpret_cast<const char*>(lParam)
                                 : "";
          self->got.push_back({msg, (unsigned)wParam, text});
          return msg == WM_INFO_SETSLOT ? self->setSlotAnswer : 1;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
  }
  int caps_;
  ccopydata* channel_;
};

// The control system's own infodriver knows nothing of the new messages: a
// link registered with a host that does not announce sends it nothing new.
TEST(LinkCaps, AHostThatNeverAnnouncesGetsNothingNew) {
  const struct {
    const char* what;
    int caps;
    int status, line;  // what SendDriverStatus / SendDriverLine return
  } cases[] = {
      {"never announces", 0, 1, 1},
      {"takes lines only", INFO_CAP_LINES, 1, 0},
      {"takes status only", INFO_CAP_STATUS, 0, 1},
      {"takes both", INFO_CAP_STATUS | INFO_CAP_LINES, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(c.caps);
    Quiet owner;
    cinfolink link(&owner, 12);
    ASSERT_EQ(link.Initialise(), 1);
    EXPECT_EQ(link.HostCaps(), c.caps);
    EXPECT_EQ(link.SendDriverStatus("mode=2"), c.status);
    EXPECT_EQ(link.SendDriverLine("Probel Connected!"), c.line);
    // Slot traffic goes on as before.
    link.SetSlot(5, "x");
    std::vector<unsigned> msgs;
    for (const Received& r : host.got) msgs.push_back(r.msg);
    std::vector<unsigned> want;
    if (c.status == 0) want.push_back(WM_INFO_DRIVERSTATUS);
    if (c.line == 0) want.push_back(WM_INFO_DRIVERLINE);
    want.push_back(WM_INFO_SETSLOT);
    EXPECT_EQ(msgs, want);
    for (const Received& r : host.got) {
      if (r.msg == WM_INFO_DRIVERSTATUS) {
        EXPECT_EQ(r.text, "mode=2");
      }
      if (r.msg == WM_INFO_DRIVERLINE) {
        EXPECT_EQ(r.text, "Probel Connected!");
      }
      if (r.msg != WM_INFO_SETSLOT) {
        EXPECT_EQ(r.wParam, 12u);  // the device number
      }
    }
  }
}

// A driver's refusal of a slot request reaches only a host that announced
// it reads one: the control system's own infodriver is answered 1 as always.
TEST(LinkCaps, ARefusalIsToldOnlyToAHostThatReadsOne) {
  struct Owner : ccallback {
    int answer = 0;
    int Callback(int, int iMsg, int, int, int, unsigned char*) override {
      return iMsg == CINFOLINK_SLOTREQUEST ? answer : 0;
    }
  };
  const struct {
    const char* what;
    int caps;
    int owner;  // the owner's result for the request
    long wire;  // what the host is answered
  } cases[] = {
      {"own infodriver, taken", 0, 0, INFO_SLOTREQUEST_TAKEN},
      {"own infodriver, refused", 0, CINFOLINK_SLOTREQUEST_REFUSED, INFO_SLOTREQUEST_TAKEN},
      {"status and lines only, refused", INFO_CAP_STATUS | INFO_CAP_LINES, CINFOLINK_SLOTREQUEST_REFUSED,
       INFO_SLOTREQUEST_TAKEN},
      {"reads refusals, taken", INFO_CAP_REFUSALS, 0, INFO_SLOTREQUEST_TAKEN},
      {"reads refusals, another result", INFO_CAP_REFUSALS, 7, INFO_SLOTREQUEST_TAKEN},
      {"reads refusals, refused", INFO_CAP_REFUSALS, CINFOLINK_SLOTREQUEST_REFUSED, INFO_SLOTREQUEST_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(c.caps);
    Owner owner;
    owner.answer = c.owner;
    cinfolink link(&owner, 12);
    ASSERT_EQ(link.Initialise(), 1);
    EXPECT_EQ(host.SlotRequest(link.hWnd, 2001, "abc"), c.wire);
  }
}

// UpdateSlot reads a slot before it writes it. A host that keeps its slots
// is not asked again for a text this link wrote there and saw taken; any
// other host is, and so is one that did not take the write. (This host
// reads every slot as empty, so a read always leads to a write.)
TEST(LinkCaps, AHostThatKeepsItsSlotsIsNotAskedAgainForATextItTookFromThisLink) {
  const std::vector<unsigned> kWrite = {WM_INFO_GETSLOT, WM_INFO_SETSLOT, WM_INFO_SENDSLOTRANGE};
  const struct {
    const char* what;
    int caps;
    long setSlotAnswer;
    bool again;  // the same text again is read and written again
  } cases[] = {
      {"keeps its slots and takes the write", INFO_CAP_SLOTSKEPT, 1, false},
      {"keeps its slots, all bits", INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS | INFO_CAP_SLOTSKEPT, 1, false},
      {"keeps its slots, does not take the write", INFO_CAP_SLOTSKEPT, 0, true},
      {"never announces", 0, 1, true},
      {"other bits only", INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS, 1, true},
  };
  auto msgs = [](FakeHost& h) {
    std::vector<unsigned> out;
    for (const Received& r : h.got) out.push_back(r.msg);
    h.got.clear();
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(c.caps);
    host.setSlotAnswer = c.setSlotAnswer;
    Quiet owner;
    cinfolink link(&owner, 12);
    ASSERT_EQ(link.Initialise(), 1);
    EXPECT_EQ(link.UpdateSlot(2005, "17"), 1);
    EXPECT_EQ(msgs(host), kWrite);
    EXPECT_EQ(link.UpdateSlot(2005, "17"), c.again ? 1 : 0);
    EXPECT_EQ(msgs(host), c.again ? kWrite : std::vector<unsigned>{});
    // Another text, and another slot, are read first whatever the host.
    EXPECT_EQ(link.UpdateSlot(2005, "18"), 1);
    EXPECT_EQ(msgs(host), kWrite);
    EXPECT_EQ(link.UpdateSlot(2006, "18"), 1);
    EXPECT_EQ(msgs(host), kWrite);
    // A text longer than a slot holds is never taken as held.
    std::string big(300, 'q');
    EXPECT_EQ(link.UpdateSlot(7, big.c_str()), 1);
    EXPECT_EQ(link.UpdateSlot(7, big.c_str()), 1);
    EXPECT_EQ(msgs(host).size(), 2 * kWrite.size());
  }
}

// What the link kept is forgotten whenever a host answers a registration
// (its role may be another now) and when its host is found gone.
TEST(LinkCaps, WhatTheLinkKeptIsForgottenWhenAHostAnswersOrGoes) {
  const char* const events[] = {"host window told again", "capabilities told again", "host gone, a new one found"};
  for (const char* what : events) {
    SCOPED_TRACE(what);
    Quiet owner;
    auto host = std::make_unique<FakeHost>(INFO_CAP_SLOTSKEPT, "FakeInfodriverA");
    cinfolink link(&owner, 12);
    ASSERT_EQ(link.Initialise(), 1);
    EXPECT_EQ(link.UpdateSlot(4093, "1"), 1);
    EXPECT_EQ(link.UpdateSlot(4093, "1"), 0);
    std::string w(what);
    if (w == "host window told again") {
      SendMessageA(link.hWnd, WM_INFO_HOSTWINDOW, (WPARAM)host->hWnd, 0);
      SendMessageA(link.hWnd, WM_INFO_HOSTCAPS, INFO_CAP_SLOTSKEPT, 0);
    } else if (w == "capabilities told again") {
      SendMessageA(link.hWnd, WM_INFO_HOSTCAPS, INFO_CAP_SLOTSKEPT, 0);
    } else {
      host.reset();
      host = std::make_unique<FakeHost>(INFO_CAP_SLOTSKEPT, "FakeInfodriverB");
      EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_FOUND);
    }
    host->got.clear();
    EXPECT_EQ(link.UpdateSlot(4093, "1"), 1);
    ASSERT_FALSE(host->got.empty());
    EXPECT_EQ(host->got[0].msg, (unsigned)WM_INFO_GETSLOT);
  }
}

TEST(LinkCaps, NoHostMeansNothingSentAndANewHostWindowClearsTheBits) {
  Quiet owner;
  cinfolink alone(&owner, 4);
  EXPECT_EQ(alone.Initialise(), 0);
  EXPECT_EQ(alone.HostCaps(), 0);
  EXPECT_EQ(alone.SendDriverStatus("mode=1"), 1);
  EXPECT_EQ(alone.SendDriverLine("x"), 1);
  // Announcements from anyone before a host answered are not taken.
  SendMessageA(alone.hWnd, WM_INFO_HOSTCAPS, INFO_CAP_STATUS | INFO_CAP_LINES, 0);
  EXPECT_EQ(alone.HostCaps(), 0);

  FakeHost first(INFO_CAP_STATUS | INFO_CAP_LINES, "FakeInfodriverA");
  cinfolink link(&owner, 4);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.HostCaps(), INFO_CAP_STATUS | INFO_CAP_LINES);
  // The same host telling its window again keeps them.
  SendMessageA(link.hWnd, WM_INFO_HOSTWINDOW, (WPARAM)first.hWnd, 0);
  EXPECT_EQ(link.HostCaps(), INFO_CAP_STATUS | INFO_CAP_LINES);
  // Another host window: nothing goes out until that host announces.
  FakeHost second(0, "FakeInfodriverB");
  SendMessageA(link.hWnd, WM_INFO_HOSTWINDOW, (WPARAM)second.hWnd, 0);
  EXPECT_EQ(link.HostCaps(), 0);
  EXPECT_EQ(link.SendDriverLine("to nobody"), 1);
  SendMessageA(link.hWnd, WM_INFO_HOSTCAPS, INFO_CAP_LINES, 0);
  EXPECT_EQ(link.SendDriverLine("to the second"), 0);
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0].text, "to the second");
}

// Our own host is found by its title and registered with directly: no other
// window of the desktop hears the registration. A host of another title (the
// control system's own infodriver) is still found by the broadcast, and so
// is one that serves when the host of our title does not answer.
TEST(LinkRegistration, OurHostByItsTitleAloneAnyOtherByTheBroadcast) {
  struct Case {
    const char* what;
    bool ourTitle;    // a host of our title is there
    bool ourServes;   // and answers
    bool otherServes; // the window of another title answers
    int expectFrom;   // 1: ours serves the link, 2: the other
    int otherHears;   // registrations the other window hears (-1: some)
  } const cases[] = {
      {"our host", true, true, false, 1, 0},
      {"another host only", false, false, true, 2, -1},
      {"ours silent, another serves", true, false, true, 2, -1},
  };
  Quiet owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost other(0, "FakeInfodriverOther");
    other.serve = c.otherServes;
    std::unique_ptr<FakeHost> ours;
    if (c.ourTitle) {
      ours.reset(new FakeHost(0, CINFOLINK_HOST_TITLE));
      ours->serve = c.ourServes;
    }
    cinfolink link(&owner, 4);
    ASSERT_EQ(link.Initialise(), 1);
    EXPECT_EQ(link.hWndInfodriver, c.expectFrom == 1 ? ours->hWnd : other.hWnd);
    if (c.otherHears >= 0)
      EXPECT_EQ(other.registrations, c.otherHears);
    else
      EXPECT_GT(other.registrations, 0);
    // The check that follows a lost host registers the same way.
    other.registrations = 0;
    link.hWndInfodriver = nullptr;
    EXPECT_EQ(link.CheckHost(), CINFOLINK_HOST_FOUND);
    EXPECT_EQ(link.hWndInfodriver, c.expectFrom == 1 ? ours->hWnd : other.hWnd);
    if (c.otherHears >= 0)
      EXPECT_EQ(other.registrations, c.otherHears);
    else
      EXPECT_GT(other.registrations, 0);
  }
}

// Texts that fit a block go as one, longer ones in the raw form; a list line
// is cut at 1023 bytes, a status at 4096, and nothing else is lost.
TEST(LinkCaps, TextsOfEverySizeArriveWholeOrCutAtTheirLimit) {
  FakeHost host(INFO_CAP_STATUS | INFO_CAP_LINES);
  Quiet owner;
  cinfolink link(&owner, 7);
  ASSERT_EQ(link.Initialise(), 1);
  const struct {
    bool status;
    size_t size, arrives;
  } cases[] = {
      {false, 0, 0},     {false, 15, 15},   {false, 16, 16},     {false, 511, 511},
      {false, 512, 512}, {false, 513, 513}, {false, 1023, 1023}, {false, 1500, 1023},
      {true, 16, 16},    {true, 600, 600},  {true, 4096, 4096},  {true, 5000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.status ? "status of " : "line of ") + std::to_string(c.size));
    host.got.clear();
    std::string text;
    for (size_t i = 0; i < c.size; i++) text += (char)('a' + i % 26);
    EXPECT_EQ(c.status ? link.SendDriverStatus(text.c_str()) : link.SendDriverLine(text.c_str()), 0);
    ASSERT_EQ(host.got.size(), 1u);
    EXPECT_EQ(host.got[0].msg, (unsigned)(c.status ? WM_INFO_DRIVERSTATUS : WM_INFO_DRIVERLINE));
    EXPECT_EQ(host.got[0].text, text.substr(0, c.arrives));
  }
}

// ---------------------------------------------------------------------------
// The real host as a process.

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out = tt::TestDir() + "/host.txt";
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on 127.0.0.1:") != std::string::npos; }, 10000));
    std::string text = tt::ReadFile(out);
    port = atoi(text.c_str() + text.find("HTTP on 127.0.0.1:") + 18);
    ASSERT_GT(port, 0);
  }

  // An HTTP call from another thread while this one answers the host.
  httplib::Result Call(const std::string& method, const std::string& path) {
    auto f = std::async(std::launch::async, [=] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(20);
      return method == "GET" ? cli.Get(path.c_str()) : cli.Post(path.c_str(), "", "application/json");
    });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PlatHandlePending();
    return f.get();
  }
  json Get(const std::string& path) {
    auto r = Call("GET", path);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json Device(int device) {
    json all = Get("/devices");
    for (auto& d : all["devices"])
      if (d["device"] == device) return d;
    return json();
  }

  // /metrics as the Prometheus client library's parser reads it: family
  // name -> {"type", "help", "samples"}; null when the parser refused it.
  json Metrics() {
    auto r = Call("GET", "/metrics");
    if (!r || r->status != 200) return json();
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string in = tt::TestDir() + "/metrics.txt", out = tt::TestDir() + "/metrics.json";
    FILE* f = fopen(in.c_str(), "w");
    fwrite(r->body.data(), 1, r->body.size(), f);
    fclose(f);
    std::string cmd = std::string(TVK_PYTHON) + " " + TVK_PROMPARSE + " <" + in + " >" + out;
    int status = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << r->body;
    json j = json::parse(tt::ReadFile(out), nullptr, false);
    return j.is_discarded() ? json() : j["families"];
  }
  // The value of the one sample of family named sample with these labels
  // among others; NAN when there is none.
  static double Value(const json& families, const std::string& family, const std::string& sample, const json& labels) {
    if (!families.contains(family)) return NAN;
    double found = NAN;
    int n = 0;
    for (auto& s : families[family]["samples"]) {
      if (s["name"] != sample) continue;
      bool match = true;
      for (auto& l : labels.items()) match = match && s["labels"].value(l.key(), std::string("?")) == l.value();
      if (match) {
        found = s["value"].get<double>();
        n++;
      }
    }
    return n == 1 ? found : NAN;
  }

  tt::Child host;
  int port = 0;
};

// Reads events of the named types from an event stream.
class Stream {
 public:
  Stream(int port, const std::string& path) {
    thread_ = std::thread([this, port, path] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30);
      std::string pending;
      cli.Get(path.c_str(), [&](const char* data, size_t len) {
        pending.append(data, len);
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
          std::string ev = pending.substr(0, end);
          pending.erase(0, end + 2);
          std::lock_guard<std::mutex> lock(mtx_);
          if (ev.rfind(": subscribed", 0) == 0) subscribed_ = true;
          size_t d = ev.find("\ndata: ");
          if (ev.rfind("event: ", 0) == 0 && d != std::string::npos)
            events_.push_back({ev.substr(7, d - 7), json::parse(ev.substr(d + 7), nullptr, false)});
        }
        return !stop_;
      });
    });
    tt::WaitFor(
        [this] {
          std::lock_guard<std::mutex> lock(mtx_);
          return subscribed_;
        },
        5000);
  }
  ~Stream() {
    stop_ = true;
    thread_.join();
  }
  std::vector<json> Of(const std::string& type) {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<json> out;
    for (auto& e : events_)
      if (e.first == type) out.push_back(e.second);
    return out;
  }

 private:
  std::thread thread_;
  std::mutex mtx_;
  std::vector<std::pair<std::string, json>> events_;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
};

TEST_F(Ops, TheHostAnnouncesAndKeepsTheDriversStatusByItsKnownKeys) {
  Quiet owner;
  cinfolink link(&owner, 3);
  ASSERT_EQ(link.Initialise(), 1);
  EXPECT_EQ(link.HostCaps(), INFO_CAP_STATUS | INFO_CAP_LINES | INFO_CAP_REFUSALS | INFO_CAP_SLOTSKEPT);
  ASSERT_EQ(
      link.SendDriverStatus("mode=1\ntitle=Tarvik : V1.0.39.2 : WS 001 : DEV 003 : Probel OK Ember FAIL: RxOnly\r\n"
                            "router=up\nconsole=connecting\nrouter_tx=12\nrouter_last_rx=1700000000123\n"
                            "unknown=1\nnot a line\nrouter_rx=-4\nconsole=sideways\npublications=99"),
      0);
  json s = Get("/devices/3/driver")["main"];
  EXPECT_EQ(s["live"], true);
  EXPECT_EQ(s["gone"], false);
  EXPECT_TRUE(s["statusAt"].is_number());
  EXPECT_EQ(s["status"], (json{{"mode", 1},
                               {"title", "Tarvik : V1.0.39.2 : WS 001 : DEV 003 : Probel OK Ember FAIL: RxOnly"},
                               {"router", "up"},
                               {"console", "connecting"},
                               {"router_tx", 12},
                               {"router_last_rx", 1700000000123ull},
                               {"publications", 99}}));
  // Keys left out keep their values; a bad value leaves the old one.
  ASSERT_EQ(link.SendDriverStatus("console=up\nmode=7\nrouter_tx=13"), 0);
  s = Get("/devices/3/driver")["main"]["status"];
  EXPECT_EQ(s["console"], "up");
  EXPECT_EQ(s["mode"], 1);
  EXPECT_EQ(s["router_tx"], 13);
  EXPECT_EQ(s["router"], "up");
  // /devices carries the driver's own mode beside the host's stored one.
  json d = Device(3);
  EXPECT_EQ(d["driverMode"], 1);
  EXPECT_EQ(d["mode"], 0);
  EXPECT_EQ(d["router"], "up");
  EXPECT_EQ(d["console"], "up");
  EXPECT_EQ(d["gone"], false);
  EXPECT_EQ(d["title"], "Tarvik : V1.0.39.2 : WS 001 : DEV 003 : Probel OK Ember FAIL: RxOnly");
  // And infoctl tells it.
  std::string out = tt::TestDir() + "/devices.txt";
  std::string cmd = "'" + tt::ProgramPath("infoctl") + "' --port " + std::to_string(port) + " devices >" + out;
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(tt::ReadFile(out), "device 3  mode 0  link live  driver RxOnly  router up  console up\n");
}

// Status and lines only from the device's own registered link: another
// window, or a link speaking for another device, changes nothing.
TEST_F(Ops, StatusAndLinesAreTakenOnlyFromTheDevicesOwnLink) {
  Quiet owner;
  cinfolink three(&owner, 3), four(&owner, 4);
  ASSERT_EQ(three.Initialise(), 1);
  ASSERT_EQ(four.Initialise(), 1);
  ASSERT_EQ(three.SendDriverStatus("mode=2"), 0);
  HWND hostWindow = three.hWndInfodriver;
  ccopydata stranger(&owner, "stranger", 0);
  char text[] = "mode=1";
  stranger.CDSendMessage(hostWindow, WM_INFO_DRIVERSTATUS, 3, (long)text, 0, 1);
  char line[] = "forged line";
  stranger.CDSendMessage(hostWindow, WM_INFO_DRIVERLINE, 3, (long)line, 0, 1);
  four.pCopydata->CDSendMessage(four.hWnd, hostWindow, WM_INFO_DRIVERSTATUS, 3, (long)text, 0, 1);
  four.pCopydata->CDSendMessage(four.hWnd, hostWindow, WM_INFO_DRIVERLINE, 3, (long)line, 0, 1);
  // A plain message carries no text: nothing is read from its number.
  SendMessageA(hostWindow, WM_INFO_DRIVERLINE, 3, 0x1000);
  json view = Get("/devices/3/driver");
  EXPECT_EQ(view["main"]["status"]["mode"], 2);
  EXPECT_TRUE(view["main"]["lines"].empty()) << view["main"]["lines"];
  EXPECT_TRUE(Get("/devices/4/driver")["main"]["status"].empty());
}

TEST_F(Ops, ListLinesAreKeptAsARingAndGoOutOnlyToStreamsThatAskForThatDevice) {
  Quiet owner;
  cinfolink link(&owner, 5), other(&owner, 6);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(other.Initialise(), 1);
  Stream asking(port, "/events?status=1&lines=5"), plain(port, "/events"),
      otherDevice(port, "/events?device=6&status=1");
  std::string longLine(2000, 'L');
  ASSERT_EQ(link.SendDriverLine(longLine.c_str()), 0);
  for (int i = 1; i <= 600; i++) ASSERT_EQ(link.SendDriverLine(("line " + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(other.SendDriverLine("of device 6"), 0);
  ASSERT_EQ(link.SendDriverStatus("router=down"), 0);
  ASSERT_EQ(link.UpdateSlot(9, "nine"), 1);

  json lines = Get("/devices/5/driver")["main"]["lines"];
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[0]["text"], "line 101");
  EXPECT_EQ(lines[499]["text"], "line 600");
  EXPECT_EQ(lines[499]["seq"].get<int>() - lines[0]["seq"].get<int>(), 499);
  EXPECT_TRUE(lines[0]["at"].is_number());

  ASSERT_TRUE(tt::WaitFor([&] { return asking.Of("line").size() == 601 && !asking.Of("slot").empty(); }, 10000))
      << asking.Of("line").size();
  auto got = asking.Of("line");
  EXPECT_EQ(got[0]["text"], std::string(1023, 'L'));
  EXPECT_EQ(got[600]["text"], "line 600");
  EXPECT_EQ(got[600]["device"], 5);
  EXPECT_EQ(got[600]["role"], "main");
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i]["seq"].get<int>(), got[i - 1]["seq"].get<int>() + 1);
  auto drivers = asking.Of("driver");
  ASSERT_FALSE(drivers.empty());
  EXPECT_EQ(drivers.back()["device"], 5);
  EXPECT_EQ(drivers.back()["status"]["router"], "down");
  // A stream that did not ask sees slots only, as before; one for another
  // device sees none of device 5.
  ASSERT_TRUE(tt::WaitFor([&] { return !plain.Of("slot").empty(); }, 10000));
  EXPECT_TRUE(plain.Of("line").empty());
  EXPECT_TRUE(plain.Of("driver").empty());
  EXPECT_TRUE(otherDevice.Of("line").empty());
  for (auto& e : otherDevice.Of("driver")) EXPECT_EQ(e["device"], 6);
  // A publication carries the host's time of the slot's change.
  EXPECT_EQ(asking.Of("slot").back()["changed"], Get("/devices/5/slots/9")["changed"]);
}

// A driver that unregistered, or was killed, is gone: its last status kept
// and marked; a reserve's view is its own and becomes the main's when it
// takes over.
TEST_F(Ops, ADriverThatGoesIsShownGoneWithItsLastStatus) {
  Quiet owner;
  Stream events(port, "/events?status=1");
  cinfolink* main = new cinfolink(&owner, 7);
  ASSERT_EQ(main->Initialise(), 1);
  ASSERT_EQ(main->SendDriverStatus("mode=2\nrouter=up"), 0);
  struct Agrees : ccallback {
    int Callback(int, int, int, int, int, unsigned char*) override { return 1; }
  } agrees;
  cinfolink reserve(&agrees, 7);
  ASSERT_EQ(reserve.Initialise(), 1);
  ASSERT_EQ(reserve.SendDriverStatus("mode=1\nrouter=silent"), 0);
  ASSERT_EQ(reserve.SendDriverLine("reserve here"), 0);
  json view = Get("/devices/7/driver");
  EXPECT_EQ(view["main"]["status"]["mode"], 2);
  EXPECT_EQ(view["reserve"]["status"]["mode"], 1);
  EXPECT_EQ(view["reserve"]["lines"][0]["text"], "reserve here");

  delete main;  // unregisters; its window goes
  ASSERT_TRUE(PumpUntil([&] { return Device(7)["link"] == (unsigned long)(uintptr_t)reserve.hWnd; }, 10000));
  // The reserve took over: its view is the main's now, and no reserve is left.
  view = Get("/devices/7/driver");
  EXPECT_EQ(view["main"]["status"]["mode"], 1);
  EXPECT_EQ(view["main"]["lines"][0]["text"], "reserve here");
  EXPECT_EQ(view["reserve"]["known"], false);
  // The stream told the main's going before the hand-over.
  bool sawGone = false;
  for (auto& e : events.Of("driver"))
    if (e["device"] == 7 && e["role"] == "main" && e["gone"] == true)
      sawGone = e["status"]["mode"] == 2 && e["goneAt"].is_number();
  EXPECT_TRUE(sawGone);

  // Killed: a driver in a process of its own.
  std::string out = tt::TestDir() + "/peer.txt";
  tt::Child peer = tt::Child::Start({"linkpeer", "8"}, {}, out);
  // (It registers by a broadcast that this process's windows answer too.)
  ASSERT_TRUE(PumpUntil([&] { return tt::ReadFile(out) == "ready\n"; }, 20000));
  EXPECT_EQ(Device(8)["gone"], false);
  peer.Kill();
  peer.Wait(5000);
  ASSERT_TRUE(tt::WaitFor([&] { return Device(8)["gone"] == true; }, 10000));
  json health = Get("/health");
  for (auto& d : health["devices"]) {
    if (d["device"] != 8) continue;
    EXPECT_EQ(d["main"], (json{{"live", false}, {"gone", true}}));
    EXPECT_EQ(d["reserve"], (json{{"live", false}, {"gone", false}}));
  }
  EXPECT_TRUE(Get("/devices/8/driver")["main"]["goneAt"].is_number());
}

TEST_F(Ops, HealthAnswersWhileTheHostServes) {
  Quiet owner;
  cinfolink link(&owner, 2);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(4093, "1"), 1);
  ASSERT_EQ(link.UpdateSlot(4094, "0"), 1);
  auto r = Call("GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json h = json::parse(r->body);
  EXPECT_EQ(h["status"], "ok");
  ASSERT_EQ(h["devices"].size(), 1u);
  // A driver that sends no status: its link slots tell the link states.
  EXPECT_EQ(h["devices"][0], (json{{"device", 2},
                                   {"main", {{"live", true}, {"gone", false}}},
                                   {"reserve", {{"live", false}, {"gone", false}}},
                                   {"mode", nullptr},
                                   {"router", "up"},
                                   {"console", "down"}}));
  ASSERT_EQ(link.SendDriverStatus("router=silent\nconsole=connecting\nmode=2"), 0);
  h = Get("/health")["devices"][0];
  EXPECT_EQ(h["router"], "silent");
  EXPECT_EQ(h["console"], "connecting");
  EXPECT_EQ(h["mode"], 2);

  const struct {
    const char* path;
    int status;
  } bad[] = {{"/devices/0/driver", 400},
             {"/devices/1000/driver", 400},
             {"/devices/9/driver", 404},
             {"/events?lines=0", 400},
             {"/events?lines=x", 400}};
  for (const auto& b : bad) {
    auto e = Call("GET", b.path);
    ASSERT_TRUE(e) << b.path;
    EXPECT_EQ(e->status, b.status) << b.path;
  }
}

// The host's own time of each slot's last change: set when the text changes,
// kept when the same text is stored again, told with the slots.
TEST_F(Ops, EachSlotKeepsTheHostsTimeOfItsLastChange) {
  Quiet owner;
  cinfolink link(&owner, 9);
  ASSERT_EQ(link.Initialise(), 1);
  EXPECT_FALSE(Get("/devices/9/slots/5").contains("changed"));
  EXPECT_TRUE(Device(9)["lastChange"].is_null());
  ASSERT_EQ(link.UpdateSlot(5, "a"), 1);
  json first = Get("/devices/9/slots/5");
  ASSERT_TRUE(first["changed"].is_number());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.SetSlot(5, "a");  // the same text: no change
  EXPECT_EQ(Get("/devices/9/slots/5")["changed"], first["changed"]);
  ASSERT_EQ(link.UpdateSlot(6, "b"), 1);
  json six = Get("/devices/9/slots?first=5&last=6")["slots"][1];
  EXPECT_GT(six["changed"].get<int64_t>(), first["changed"].get<int64_t>());
  EXPECT_EQ(Device(9)["lastChange"], (json{{"slot", 6}, {"at", six["changed"]}}));
}

// /metrics in the text format, read by the Prometheus client library's
// parser: the families with their types and labels, and values that follow
// the drivers' status and the host's own traffic.
TEST_F(Ops, MetricsParseAndFollowTheDriversStatus) {
  Quiet owner;
  cinfolink link(&owner, 4);
  ASSERT_EQ(link.Initialise(), 1);
  json m = Metrics();
  ASSERT_FALSE(m.is_null());
  // Before the driver sent a status: only what the host knows itself.
  EXPECT_EQ(Value(m, "tarvik_driver_live", "tarvik_driver_live", {{"device", "4"}, {"driver", "main"}}), 1);
  EXPECT_EQ(Value(m, "tarvik_driver_live", "tarvik_driver_live", {{"device", "4"}, {"driver", "reserve"}}), 0);
  EXPECT_FALSE(m.contains("tarvik_link_up"));

  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string status = "mode=2\nrouter=up\nconsole=down\nrouter_last_rx=" + std::to_string(now - 3000) +
                       "\nconsole_last_rx=0\nrouter_reconnects=2\nconsole_reconnects=5\nrouter_tx=10\nrouter_rx=11\n"
                       "console_tx=20\nconsole_rx=21\ndevice_tx=30\ndevice_rx=31\npublications=40\n"
                       "requests_taken=7\nrequests_refused=1";
  ASSERT_EQ(link.SendDriverStatus(status.c_str()), 0);
  Stream open(port, "/events");
  Call("GET", "/devices/4/slots/0");  // a 400
  m = Metrics();
  ASSERT_FALSE(m.is_null());
  const struct {
    const char* family;
    const char* type;
  } types[] = {
      {"tarvik_driver_live", "gauge"},
      {"tarvik_driver_mode", "gauge"},
      {"tarvik_link_up", "gauge"},
      {"tarvik_link_state", "gauge"},
      {"tarvik_link_seconds_since_receive", "gauge"},
      {"tarvik_link_reconnects", "counter"},
      {"tarvik_link_messages_sent", "counter"},
      {"tarvik_link_messages_received", "counter"},
      {"tarvik_slot_publications", "counter"},
      {"tarvik_slot_requests", "counter"},
      {"tarvik_host_event_streams", "gauge"},
      {"tarvik_host_http_requests", "counter"},
      {"tarvik_host_lost_publications", "counter"},
      {"tarvik_driver_status_age_seconds", "gauge"},
  };
  for (const auto& t : types) {
    ASSERT_TRUE(m.contains(t.family)) << t.family;
    EXPECT_EQ(m[t.family]["type"], t.type) << t.family;
    EXPECT_FALSE(m[t.family]["help"].get<std::string>().empty()) << t.family;
  }
  json dev = {{"device", "4"}, {"driver", "main"}};
  auto with = [&](json extra) {
    json l = dev;
    l.update(extra);
    return l;
  };
  const struct {
    const char* family;
    const char* sample;
    json labels;
    double value;
  } values[] = {
      {"tarvik_driver_mode", "tarvik_driver_mode", dev, 2},
      {"tarvik_link_up", "tarvik_link_up", with({{"link", "router"}}), 1},
      {"tarvik_link_up", "tarvik_link_up", with({{"link", "console"}}), 0},
      {"tarvik_link_state", "tarvik_link_state", with({{"link", "console"}, {"state", "down"}}), 1},
      {"tarvik_link_state", "tarvik_link_state", with({{"link", "console"}, {"state", "up"}}), 0},
      {"tarvik_link_reconnects", "tarvik_link_reconnects_total", with({{"link", "router"}}), 2},
      {"tarvik_link_reconnects", "tarvik_link_reconnects_total", with({{"link", "console"}}), 5},
      {"tarvik_link_messages_sent", "tarvik_link_messages_sent_total", with({{"link", "router"}}), 10},
      {"tarvik_link_messages_received", "tarvik_link_messages_received_total", with({{"link", "router"}}), 11},
      {"tarvik_link_messages_sent", "tarvik_link_messages_sent_total", with({{"link", "console"}}), 20},
      {"tarvik_link_messages_received", "tarvik_link_messages_received_total", with({{"link", "console"}}), 21},
      {"tarvik_link_messages_sent", "tarvik_link_messages_sent_total", with({{"link", "infodriver"}}), 30},
      {"tarvik_link_messages_received", "tarvik_link_messages_received_total", with({{"link", "infodriver"}}), 31},
      {"tarvik_slot_publications", "tarvik_slot_publications_total", dev, 40},
      {"tarvik_slot_requests", "tarvik_slot_requests_total", with({{"result", "taken"}}), 7},
      {"tarvik_slot_requests", "tarvik_slot_requests_total", with({{"result", "refused"}}), 1},
      {"tarvik_host_event_streams", "tarvik_host_event_streams", json::object(), 1},
      {"tarvik_host_http_requests", "tarvik_host_http_requests_total", {{"status", "400"}}, 1},
      {"tarvik_host_lost_publications", "tarvik_host_lost_publications_total", json::object(), 0},
  };
  for (const auto& v : values)
    EXPECT_EQ(Value(m, v.family, v.sample, v.labels), v.value) << v.sample << " " << v.labels;
  double since =
      Value(m, "tarvik_link_seconds_since_receive", "tarvik_link_seconds_since_receive", with({{"link", "router"}}));
  EXPECT_GE(since, 3.0);
  EXPECT_LT(since, 60.0);
  // A link that never received anything has no age.
  EXPECT_TRUE(std::isnan(
      Value(m, "tarvik_link_seconds_since_receive", "tarvik_link_seconds_since_receive", with({{"link", "console"}}))));

  // The console link comes up, the router goes silent: the states follow.
  ASSERT_EQ(link.SendDriverStatus("console=up\nrouter=silent"), 0);
  m = Metrics();
  EXPECT_EQ(Value(m, "tarvik_link_up", "tarvik_link_up", with({{"link", "console"}})), 1);
  EXPECT_EQ(Value(m, "tarvik_link_up", "tarvik_link_up", with({{"link", "router"}})), 0);
  EXPECT_EQ(Value(m, "tarvik_link_state", "tarvik_link_state", with({{"link", "router"}, {"state", "silent"}})), 1);
  EXPECT_GE(Value(m, "tarvik_host_http_requests", "tarvik_host_http_requests_total", {{"status", "200"}}), 3);
}

// A stream whose client reads nothing loses the oldest events once its
// queue is full; the metrics count them. (The client's small receive buffer
// still leaves the kernel's send buffer, up to a few MB, to fill first.)
TEST_F(Ops, LostPublicationsAreCounted) {
  Quiet owner;
  cinfolink link(&owner, 4);
  ASSERT_EQ(link.Initialise(), 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  rawhttp::SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(tt::WaitFor(
      [&] { return Value(Metrics(), "tarvik_host_event_streams", "tarvik_host_event_streams", json::object()) == 1; },
      5000));
  for (int round = 0; round < 40; round++) link.SendSlotRange(1, 4096, 0, 0);
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        return Value(Metrics(), "tarvik_host_lost_publications", "tarvik_host_lost_publications_total",
                     json::object()) > 0;
      },
      10000));
  close(fd);
}

}  // namespace
