// cinfolink against the infodriver host in another process, and the host's
// network side: registration, slots stored and published only on change,
// the host's requests reaching the driver, change requests from the network
// rewritten by the driver, main/reserve hand-over, bad input refused, and
// the host's end on a stop signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "libinfolink.h"
#include "rawhttp.h"
#include "testsupport.h"

using json = nlohmann::json;

namespace {

// Handles messages for this thread's windows until the future is ready.
template <typename T>
T Pump(std::future<T>& f) {
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PlatHandlePending();
  return f.get();
}

bool PumpUntil(const std::function<bool()>& pred, int ms) {
  return tt::WaitFor(
      [&] {
        PlatHandlePending();
        return pred();
      },
      ms);
}

// A driver as the link sees it: records every callback and answers the
// host's requests with fixed values.
struct Driver : ccallback {
  cinfolink* link = nullptr;
  std::mutex mtx;
  std::vector<int> codes;
  bool rewrite = false;
  bool refuse = false;  // answers slot requests as refused
  int inqAnswer = 13;
  int Callback(int iId, int iMsg, int wParam, int, int, unsigned char* lParam) override {
    {
      std::lock_guard<std::mutex> lock(mtx);
      codes.push_back(iMsg);
    }
    switch (iMsg) {
      case CINFOLINK_SLOTREQUEST: {
        char* text = reinterpret_cast<char*>(lParam);
        if (rewrite) {
          for (char* p = text; *p; p++) *p = (char)toupper((unsigned char)*p);
          strcat(text, "!");
        }
        if (refuse) return CINFOLINK_SLOTREQUEST_REFUSED;
        if (link) link->UpdateSlot(wParam, text);  // as the driver publishes what it did
        return 0;
      }
      case CINFOLINK_REQDEVGORXONLY: return 11;
      case CINFOLINK_REQDEVGOTXRX: return 12;
      case CINFOLINK_INQGOTXRX: return inqAnswer;
      case CINFOLINK_DEVICEIDINUSE: return 14;
      default: return 0;
    }
  }
  bool Saw(int code) {
    std::lock_guard<std::mutex> lock(mtx);
    for (int c : codes)
      if (c == code) return true;
    return false;
  }
};

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out = tt::TestDir() + "/host.txt";
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on 127.0.0.1:") != std::string::npos; }, 10000));
    std::string text = tt::ReadFile(out);
    port = atoi(text.c_str() + text.find("HTTP on 127.0.0.1:") + 18);
    ASSERT_GT(port, 0);
    hostWindow = FindWindowA(nullptr, "TOLVAN Infodriver");
    ASSERT_NE(hostWindow, nullptr);
  }

  // An HTTP call made from another thread while this one pumps messages,
  // since the host may call back into this process's windows.
  httplib::Result Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto f = std::async(std::launch::async, [=] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(20);
      if (method == "GET") return cli.Get(path.c_str());
      if (method == "POST") return cli.Post(path.c_str(), body, "application/json");
      return cli.Put(path.c_str(), body, "application/json");
    });
    return Pump(f);
  }

  json Body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

  tt::Child host;
  int port = 0;
  HWND hostWindow = nullptr;
};

// Collects the host's publications from its event stream.
class EventReader {
 public:
  EventReader(int port, int device) {
    thread = std::thread([this, port, device] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(30);
      std::string pending;
      cli.Get(("/events?device=" + std::to_string(device)).c_str(), [&](const char* data, size_t len) {
        pending.append(data, len);
        size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
          std::string ev = pending.substr(0, end);
          pending.erase(0, end + 2);
          std::lock_guard<std::mutex> lock(mtx);
          if (ev.rfind(": subscribed", 0) == 0) subscribed = true;
          size_t d = ev.find("data: ");
          if (ev.rfind("event: slot", 0) == 0 && d != std::string::npos) events.push_back(json::parse(ev.substr(d + 6)));
        }
        return !stop;
      });
    });
    tt::WaitFor([this] {
      std::lock_guard<std::mutex> lock(mtx);
      return subscribed;
    }, 5000);
  }
  ~EventReader() {
    stop = true;
    thread.join();
  }
  std::vector<json> Events() {
    std::lock_guard<std::mutex> lock(mtx);
    return events;
  }
  size_t CountFor(int slot) {
    size_t n = 0;
    for (auto& e : Events())
      if (e["slot"] == slot) n++;
    return n;
  }

 private:
  std::thread thread;
  std::mutex mtx;
  std::vector<json> events;
  bool subscribed = false;
  std::atomic<bool> stop{false};
};

TEST(LinkWithoutHost, InitialiseFailsAndNothingIsSent) {
  Driver driver;
  cinfolink link(&driver, 5);
  EXPECT_EQ(link.Initialise(), 0);
  EXPECT_EQ(link.hWndInfodriver, nullptr);
  EXPECT_EQ(link.SetSlot(1, "x"), 0);
  EXPECT_EQ(link.SendSlotRange(1, 2, 0, 0), 3);
  EXPECT_EQ(link.UpdateSlot(0, "x"), 1);
}

// Hosts started at the same moment on one desktop: exactly one serves, the
// others end at once with code 1 and say why on standard error. Each round
// runs on a desktop of its own, fresh, so every round is a first start.
TEST(HostsStartedTogether, LeaveExactlyOneServing) {
  constexpr int kRounds = 30, kHosts = 4;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string desk = tt::TestDir() + "/together" + std::to_string(round);
    std::vector<tt::Child> hosts;
    std::vector<std::string> outs, errs;
    for (int i = 0; i < kHosts; i++) {
      outs.push_back(desk + "-" + std::to_string(i) + ".out");
      errs.push_back(desk + "-" + std::to_string(i) + ".err");
    }
    for (int i = 0; i < kHosts; i++)
      hosts.push_back(tt::Child::Start({"infodriver", "--port", "0"}, {"TARVIK_DESKTOP=" + desk}, outs[i], errs[i]));
    std::vector<int> codes(kHosts, -1);
    auto serving = [&](int i) { return tt::ReadFile(outs[i]).find("HTTP on 127.0.0.1:") != std::string::npos; };
    // Settled: each host has either ended or is serving.
    bool settled = tt::WaitFor([&] {
      for (int i = 0; i < kHosts; i++) {
        if (codes[i] < 0 && !hosts[i].Wait(0, &codes[i]) && !serving(i)) return false;
      }
      return true;
    }, 30000);
    ASSERT_TRUE(settled);
    int running = 0;
    for (int i = 0; i < kHosts; i++) {
      if (codes[i] < 0) {
        running++;
        EXPECT_TRUE(serving(i));
      } else {
        EXPECT_EQ(codes[i], 1) << i;
        EXPECT_NE(tt::ReadFile(errs[i]).find("another infodriver already runs on desktop " + desk), std::string::npos)
            << tt::ReadFile(errs[i]);
      }
    }
    ASSERT_EQ(running, 1);
  }
}

TEST_F(Host, RegistrationFindsTheHostAndListsTheDevice) {
  Driver driver;
  cinfolink link(&driver, 12);
  EXPECT_EQ(link.Initialise(), 1);
  EXPECT_EQ(link.Initialise(), 1);
  EXPECT_EQ(link.hWndInfodriver, hostWindow);
  json devices = Body(Call("GET", "/devices"));
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["device"], 12);
  EXPECT_EQ(devices["devices"][0]["linkAlive"], true);
}

TEST_F(Host, UpdateSlotStoresAndPublishesOnlyAChange) {
  Driver driver;
  cinfolink link(&driver, 3);
  ASSERT_EQ(link.Initialise(), 1);
  EventReader events(port, 3);
  EXPECT_EQ(link.UpdateSlot(4093, "1"), 1);
  EXPECT_EQ(link.UpdateSlot(4093, "1"), 0);
  EXPECT_EQ(link.UpdateSlot(5, 42), 1);
  EXPECT_EQ(link.UpdateSlot(0, "x"), 1);
  EXPECT_EQ(link.UpdateSlot(4097, "x"), 1);
  char text[CINFOLINK_SLOT_TEXT];
  EXPECT_EQ(link.GetSlot(5, text), 0);
  EXPECT_STREQ(text, "42");
  EXPECT_EQ(link.GetSlot(4097, text), 1);
  EXPECT_EQ(Body(Call("GET", "/devices/3/slots/4093"))["text"], "1");
  ASSERT_TRUE(tt::WaitFor([&] { return events.CountFor(5) == 1; }, 5000));
  EXPECT_EQ(events.CountFor(4093), 1u);
  EXPECT_EQ(events.Events().size(), 2u);
}

TEST_F(Host, SlotTextsAreCutAt255Characters) {
  Driver driver;
  cinfolink link(&driver, 3);
  ASSERT_EQ(link.Initialise(), 1);
  std::string big(400, 'q');
  EXPECT_EQ(link.UpdateSlot(7, big.c_str()), 1);
  char text[CINFOLINK_SLOT_TEXT];
  link.GetSlot(7, text);
  EXPECT_EQ(std::string(text), std::string(255, 'q'));
}

TEST_F(Host, TransmitReceiveModeIsKeptPerDevice) {
  Driver driver;
  cinfolink link(&driver, 4);
  ASSERT_EQ(link.Initialise(), 1);
  EXPECT_EQ(link.SetTxRxMode(2), 1);
  EXPECT_EQ(link.GetTxRxMode(), 2);
  EXPECT_EQ(Body(Call("GET", "/devices/4/mode"))["mode"], 2);
  EXPECT_EQ(Body(Call("PUT", "/devices/4/mode", R"({"mode":1})"))["mode"], 1);
  EXPECT_EQ(link.GetTxRxMode(), 1);
}

TEST_F(Host, RequestsFromTheHostReachTheDriverAndTheAnswersGoBack) {
  Driver driver;
  cinfolink link(&driver, 9);
  ASSERT_EQ(link.Initialise(), 1);
  struct Case {
    const char* name;
    int code;
    long answer;
  };
  const Case cases[] = {
      {"gorxonly", CINFOLINK_REQDEVGORXONLY, 11}, {"gotxrx", CINFOLINK_REQDEVGOTXRX, 12},
      {"inqgotxrx", CINFOLINK_INQGOTXRX, 13},     {"deviceidinuse", CINFOLINK_DEVICEIDINUSE, 14},
      {"close", CINFOLINK_REQDEVCLOSE, 0},         {"alive", 0, 1},
  };
  for (const Case& c : cases) {
    json r = Body(Call("POST", std::string("/devices/9/requests/") + c.name));
    EXPECT_EQ(r["result"], c.answer) << c.name;
    if (c.code) {
      EXPECT_TRUE(driver.Saw(c.code)) << c.name;
    }
  }
}

TEST_F(Host, ChangeRequestFromTheNetworkComesBackAsTheDriverLeftIt) {
  Driver driver;
  driver.rewrite = true;
  cinfolink link(&driver, 2);
  driver.link = &link;
  ASSERT_EQ(link.Initialise(), 1);
  EventReader events(port, 2);
  json r = Body(Call("PUT", "/devices/2/slots/2003", R"({"text":"abc"})"));
  EXPECT_EQ(r["text"], "ABC!");
  EXPECT_EQ(r["result"], 1);
  EXPECT_TRUE(driver.Saw(CINFOLINK_SLOTREQUEST));
  EXPECT_EQ(Body(Call("GET", "/devices/2/slots/2003"))["text"], "ABC!");
  ASSERT_TRUE(tt::WaitFor([&] { return events.CountFor(2003) == 1; }, 5000));
  EXPECT_EQ(events.Events()[0]["text"], "ABC!");
}

// A request the driver refuses is answered 422, says it was refused and
// gives the slot's text, which stays as it was.
TEST_F(Host, ARefusedChangeRequestIsAnsweredAsRefused) {
  Driver driver;
  driver.refuse = true;
  cinfolink link(&driver, 3);
  driver.link = &link;
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(2003, "5"), 1);
  auto r = Call("PUT", "/devices/3/slots/2003", R"({"text":"abc"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  json j = Body(r);
  EXPECT_EQ(j["refused"], true);
  EXPECT_EQ(j["result"], INFO_SLOTREQUEST_REFUSED);
  EXPECT_TRUE(j.contains("error"));
  EXPECT_TRUE(driver.Saw(CINFOLINK_SLOTREQUEST));
  EXPECT_EQ(Body(Call("GET", "/devices/3/slots/2003"))["text"], "5");
}

TEST_F(Host, BadInputIsRefusedAndChangesNothing) {
  Driver driver;
  cinfolink link(&driver, 6);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(10, "keep"), 1);
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/devices/6/slots/0", "", 400},
      {"GET", "/devices/6/slots/4097", "", 400},
      {"GET", "/devices/8/slots/1", "", 404},
      {"GET", "/devices/6/slots?first=10&last=5", "", 400},
      {"PUT", "/devices/6/slots/4097", R"({"text":"x"})", 400},
      {"PUT", "/devices/8/slots/10", R"({"text":"x"})", 404},
      {"PUT", "/devices/6/slots/10", json{{"text", std::string(256, 'z')}}.dump(), 400},
      {"PUT", "/devices/6/slots/10", "not json", 400},
      {"PUT", "/devices/6/mode", R"({"mode":"x"})", 400},
      {"POST", "/devices/6/requests/explode", "", 404},
      {"POST", "/devices/8/requests/alive", "", 404},
      // The device number, wherever a route takes one.
      {"GET", "/devices/0/slots/1", "", 400},
      {"GET", "/devices/1000/slots?first=1", "", 400},
      {"PUT", "/devices/1000/slots/1", R"({"text":"x"})", 400},
      {"GET", "/devices/0/mode", "", 400},
      {"PUT", "/devices/0/mode", R"({"mode":1})", 400},
      {"POST", "/devices/1000/requests/alive", "", 400},
      {"GET", "/events?device=-1", "", 400},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_TRUE(Body(r).contains("error")) << c.path;
  }
  EXPECT_FALSE(driver.Saw(CINFOLINK_SLOTREQUEST));
  EXPECT_EQ(Body(Call("GET", "/devices/6/slots/10"))["text"], "keep");
}

TEST_F(Host, AStopSignalClosesItsWindowAndEndsIt) {
  kill(host.Pid(), SIGTERM);
  int code = -1;
  ASSERT_TRUE(host.Wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(tt::ReadFile(tt::TestDir() + "/host.txt").find("infodriver: stopped"), std::string::npos);
  EXPECT_EQ(FindWindowA(nullptr, "TOLVAN Infodriver"), nullptr);
}

TEST_F(Host, SecondLinkIsToldTheDeviceIsInUseAndTakesOverWhenTheFirstGoes) {
  Driver first, second;
  cinfolink* a = new cinfolink(&first, 7);
  ASSERT_EQ(a->Initialise(), 1);
  cinfolink b(&second, 7);
  ASSERT_EQ(b.Initialise(), 1);
  ASSERT_TRUE(PumpUntil([&] { return second.Saw(CINFOLINK_DEVICEIDINUSE); }, 5000));
  EXPECT_FALSE(first.Saw(CINFOLINK_DEVICEIDINUSE));
  // Only the active link writes: the second's write is not taken, and the
  // same text from it later, once it is active, is written then.
  EXPECT_EQ(a->UpdateSlot(2, "first's"), 1);
  EXPECT_EQ(b.UpdateSlot(2, "second's"), 1);
  EXPECT_EQ(Body(Call("GET", "/devices/7/slots/2"))["text"], "first's");
  // The second link declines at first, then agrees.
  second.inqAnswer = 0;
  delete a;  // deregisters and its window goes
  ASSERT_TRUE(PumpUntil([&] { return second.Saw(CINFOLINK_INQGOTXRX); }, 5000));
  EXPECT_FALSE(second.Saw(CINFOLINK_REQDEVGOTXRX));
  second.inqAnswer = 1;
  ASSERT_TRUE(PumpUntil([&] { return second.Saw(CINFOLINK_REQDEVGOTXRX); }, 5000));
  json devices = Body(Call("GET", "/devices"));
  EXPECT_EQ(devices["devices"][0]["link"], (unsigned long)(uintptr_t)b.hWnd);
  // The new active link writes the slots now.
  EXPECT_EQ(b.UpdateSlot(1, "mine"), 1);
  EXPECT_EQ(Body(Call("GET", "/devices/7/slots/1"))["text"], "mine");
  EXPECT_EQ(b.UpdateSlot(2, "second's"), 1);
  EXPECT_EQ(Body(Call("GET", "/devices/7/slots/2"))["text"], "second's");
  EXPECT_EQ(b.UpdateSlot(2, "second's"), 0);
}

// Another process of the desktop sends, posts, writes thread messages and
// channel requests of its own choosing to the host's windows and to the
// link's: no number may be followed as a pointer (the host's private
// message carries a std::function's address), and nothing may stop either.
TEST_F(Host, MessagesFromAnotherProcessNeverCrashOrStopTheHostOrTheLink) {
  Driver driver;
  cinfolink link(&driver, 3);
  ASSERT_EQ(link.Initialise(), 1);
  HWND hostChannel = FindWindowA(nullptr, "cd_infodriver");
  ASSERT_NE(hostChannel, nullptr);
  const unsigned kHostPrivate = WM_APP + 1;
  const struct {
    const char* how;
    HWND to;
    unsigned msg;
    long long w, l;
  } cases[] = {
      {"post", hostWindow, WM_CREATE, 0, 0x1000},          {"post", hostChannel, WM_CREATE, 0, 0x1000},
      {"post", link.hWnd, WM_CREATE, 0, 0x1000},           {"post", link.pCopydata->hWnd, WM_CREATE, 0, 0x1000},
      {"post", hostWindow, WM_SETTEXT, 0, 0x1000},         {"post", hostChannel, WM_SETTEXT, 0, 0x1000},
      {"post", link.hWnd, WM_SETTEXT, 0, 0x1000},          {"post", link.pCopydata->hWnd, WM_SETTEXT, 0, 0x1000},
      {"send", hostWindow, kHostPrivate, 0, 0x1000},       {"post", hostWindow, kHostPrivate, 0, 0x1000},
      {"channel", hostWindow, kHostPrivate, 0, 0x1000},    {"block", hostWindow, kHostPrivate, 0, 0},
      {"threadpost", hostWindow, kHostPrivate, 0, 0x1000}, {"threadpost", hostWindow, WM_QUIT, 0, 0},
      {"post", hostWindow, WM_QUIT, 0, 0},                 {"post", link.hWnd, WM_QUIT, 0, 0},
      {"send", hostWindow, WM_DESTROY, 0, 0},              {"channel", link.hWnd, WM_CREATE, 0, 0x1000},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.msg) + " to " +
                 std::to_string((unsigned long)(uintptr_t)c.to));
    tt::Child poke = tt::Child::Start({"platform_peer", "poke", c.how, std::to_string((uintptr_t)c.to),
                                       std::to_string(c.msg), std::to_string(c.w), std::to_string(c.l), "text"});
    // The poke may send to this process's windows: answer while it runs.
    ASSERT_TRUE(PumpUntil([&] { return !poke.Running(); }, 20000));
    ASSERT_TRUE(host.Running());
    // Both still work: the host answers over the network and through the link.
    std::string text = "round " + std::to_string(++round);
    EXPECT_EQ(link.UpdateSlot(1, text.c_str()), 1);
    EXPECT_EQ(Body(Call("GET", "/devices/3/slots/1"))["text"], text);
  }
  EXPECT_EQ(FindWindowA(nullptr, "TOLVAN Infodriver"), hostWindow);
}

// ---------------------------------------------------------------------------
// The network side under many clients and stuck drivers

// Closes its sockets when it goes.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
  int Open(int port, const std::string& first = "") {
    int fd = tt::ConnectLoopback(port);
    if (fd >= 0) fds.push_back(fd);
    if (fd >= 0 && !first.empty()) rawhttp::SendAll(fd, first);
    return fd;
  }
};

// Open event streams (one of them never read), idle connections and clients
// that send their request a few bytes at a time hold no thread of the host:
// requests are answered all the same, and the streams get the publications.
TEST_F(Host, StreamsIdleAndSlowClientsLeaveEveryRequestAnswered) {
  Driver driver;
  cinfolink link(&driver, 4);
  driver.link = &link;
  ASSERT_EQ(link.Initialise(), 1);
  Sockets streams, others;
  for (int i = 0; i < 50; i++) ASSERT_GE(streams.Open(port, "GET /events?device=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
  ASSERT_GE(others.Open(port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);  // never read
  for (int i = 0; i < 20; i++) ASSERT_GE(others.Open(port, "GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: abc"), 0);
  for (int i = 0; i < 40; i++) ASSERT_GE(others.Open(port), 0);
  for (int i = 1; i <= 3; i++) {
    std::string text = "round " + std::to_string(i);
    auto put = Call("PUT", "/devices/4/slots/7", json{{"text", text}}.dump());
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    EXPECT_EQ(Body(put)["text"], text);
    auto get = Call("GET", "/devices/4/slots/7");
    ASSERT_TRUE(get);
    EXPECT_EQ(Body(get)["text"], text);
  }
  for (int fd : streams.fds) {
    std::string got;
    bool closed = false;
    rawhttp::ReadUntil(fd, 10000, &got, &closed,
                       [](const std::string& g) { return g.find("round 3") != std::string::npos; });
    EXPECT_NE(got.find("\"text\":\"round 3\""), std::string::npos) << got;
  }
}

// The resident memory of a process, in KiB (-1 when it cannot be read).
long RssKiB(pid_t pid) {
  std::string status = tt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// Two hundred event streams whose clients never read, while a driver
// publishes its whole block of 4096 slots twice a second: requests are
// still answered, the host's memory stays within a few MiB of what it was
// (what waits for the streams is kept once, not once per stream), and once
// the streams close it is back where it was.
TEST_F(Host, StalledStreamsLeaveRequestsAnsweredAndGiveTheirMemoryBack) {
  std::string linkOut = tt::TestDir() + "/publisher.out";
  tt::Child publisher = tt::Child::Start({"linkpeer", "1", "publish", "2", "4096"}, {}, linkOut);
  ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(linkOut) == "ready\n"; }, 20000));
  // Every slot has its text by now, and the host has published it all.
  ASSERT_TRUE(tt::WaitFor([&] {
    auto r = Call("GET", "/devices/1/slots/4096");
    return r && r->status == 200 && Body(r).value("text", "") != "";
  }, 20000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long base = RssKiB(host.Pid());
  ASSERT_GT(base, 0);
  {
    Sockets streams;
    for (int i = 0; i < 200; i++) {
      ASSERT_GE(streams.Open(port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);  // never read
    }
    long most = base;
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto r = Call("GET", "/devices");
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(Body(r)["devices"][0]["device"], 1);
      most = std::max(most, RssKiB(host.Pid()));
    }
    if (tt::kResidentSizeIsTheProgramsOwn) {
      EXPECT_LT(most - base, 16 * 1024) << "KiB more while the streams stall";
    }
  }
  // Closed: the host notices and gives back what they held.
  if (tt::kResidentSizeIsTheProgramsOwn) {
    EXPECT_TRUE(tt::WaitFor([&] { return RssKiB(host.Pid()) - base < 4096; }, 10000))
        << RssKiB(host.Pid()) - base << " KiB more than before the streams";
  }
  // Whatever it held, it still answers.
  auto r = Call("GET", "/devices");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The host answers only requests addressed to loopback by one Host header
// that names it and its port, nothing more.
TEST_F(Host, ARequestWithTwoHostHeadersOrAHostWithUserInformationIsRefused) {
  Driver driver;
  cinfolink link(&driver, 2);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(5, "secret"), 1);
  Sockets s;
  const struct {
    const char* host;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: example.org\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: 127.0.0.1\r\nHost: example.org\r\n", 400},
      {"Host: 127.0.0.1:80@example.org\r\n", 400},
      {"Host: example.org\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    int fd = s.Open(port, std::string("GET /devices/2/slots/5 HTTP/1.1\r\n") + c.host + "\r\n");
    auto f = std::async(std::launch::async, [fd] { return rawhttp::ReadAnswer(fd, 20000); });
    rawhttp::Answer a = Pump(f);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.body.find("secret") != std::string::npos, c.status == 200) << a.body;
  }
}

// A driver that is stopped (SIGSTOP) gets no more than a bounded wait: its
// requests are answered 504 with nothing changed, the next ones at once,
// the other devices are served meanwhile, and once it goes on it is served
// again without ever applying the request that was given up.
TEST_F(Host, AStoppedDriverIsAnswered504AndEveryOtherDeviceStaysServed) {
  std::string out5 = tt::TestDir() + "/link5.out", out6 = tt::TestDir() + "/link6.out";
  tt::Child five = tt::Child::Start({"linkpeer", "5"}, {}, out5);
  tt::Child six = tt::Child::Start({"linkpeer", "6"}, {}, out6);
  ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out5) == "ready\n" && tt::ReadFile(out6) == "ready\n"; }, 20000));
  auto status = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    return r ? r->status : 0;
  };
  ASSERT_EQ(status("PUT", "/devices/5/slots/1", R"({"text":"before"})"), 200);
  kill(five.Pid(), SIGSTOP);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(status("PUT", "/devices/5/slots/1", R"({"text":"after"})"), 504) << i;
    EXPECT_EQ(status("POST", "/devices/5/requests/alive"), 504) << i;
    EXPECT_EQ(status("PUT", "/devices/6/slots/1", json{{"text", "six " + std::to_string(i)}}.dump()), 200) << i;
  }
  EXPECT_EQ(Body(Call("GET", "/devices/6/slots/1"))["text"], "six 9");
  EXPECT_EQ(Body(Call("GET", "/devices/5/slots/1"))["text"], "before");
  auto answer = Body(Call("PUT", "/devices/5/slots/1", R"({"text":"after"})"));
  EXPECT_NE(answer["error"].get<std::string>().find("did not answer"), std::string::npos);
  kill(five.Pid(), SIGCONT);
  EXPECT_TRUE(tt::WaitFor([&] { return status("PUT", "/devices/5/slots/2", R"({"text":"back"})") == 200; }, 20000));
  EXPECT_EQ(Body(Call("GET", "/devices/5/slots/2"))["text"], "back");
  EXPECT_EQ(Body(Call("GET", "/devices/5/slots/1"))["text"], "before");
}

// A body-less POST (no Content-Length, as curl -X POST sends it) is answered
// at once; a body over the limit is refused from its announced size, none
// of it read; the text limit counts bytes.
TEST_F(Host, BodiesAreTakenByTheirAnnouncedSize) {
  Driver driver;
  cinfolink link(&driver, 9);
  ASSERT_EQ(link.Initialise(), 1);
  Sockets s;
  auto exchange = [&](const std::string& request) {
    int fd = s.Open(port, request);
    auto f = std::async(std::launch::async, [fd] { return rawhttp::ReadAnswer(fd, 20000); });
    return Pump(f);
  };
  rawhttp::Answer a = exchange("POST /devices/9/requests/alive HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(a.status, 200) << a.head << a.body;
  EXPECT_EQ(json::parse(a.body, nullptr, false)["result"], 1);
  const char* huge = "Content-Type: application/json\r\nContent-Length: 104857600\r\n";
  a = exchange(std::string("PUT /devices/9/slots/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n") + huge + "\r\n");
  EXPECT_EQ(a.status, 413) << a.head;
  EXPECT_NE(a.body.find("104857600 bytes"), std::string::npos) << a.body;
  a = exchange(std::string("PUT /devices/9/slots/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n") + huge + "\r\n");
  EXPECT_EQ(a.status, 413) << a.head;
  std::string twoByte;
  for (int i = 0; i < 128; i++) twoByte += "\xc3\xa9";  // 128 characters, 256 bytes
  auto r = Call("PUT", "/devices/9/slots/1", json{{"text", twoByte}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(Body(r)["error"].get<std::string>().find("256 bytes"), std::string::npos);
  EXPECT_EQ(Body(Call("GET", "/devices/9/slots/1"))["text"], "");
}

// A client that sends the request's head and body in two writes on a kept
// connection (as httplib does) gets both answers on that connection.
TEST_F(Host, KeptAliveConnectionsCarryOneRequestAfterAnother) {
  Driver driver;
  cinfolink link(&driver, 10);
  driver.link = &link;
  ASSERT_EQ(link.Initialise(), 1);
  Sockets s;
  int fd = s.Open(port);
  for (int i = 0; i < 3; i++) {
    std::string body = json{{"text", "kept " + std::to_string(i)}}.dump();
    rawhttp::SendAll(fd, "PUT /devices/10/slots/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n");
    rawhttp::SendAll(fd, body);
    auto f = std::async(std::launch::async, [fd] { return rawhttp::ReadAnswer(fd, 20000); });
    rawhttp::Answer a = Pump(f);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body, nullptr, false)["text"], "kept " + std::to_string(i));
  }
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* message;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class Cli : public Host, public ::testing::WithParamInterface<CliCase> {};

TEST_P(Cli, PrintsClearErrors) {
  const CliCase& c = GetParam();
  Driver driver;
  cinfolink link(&driver, 1);
  ASSERT_EQ(link.Initialise(), 1);
  std::vector<std::string> argv = {"infoctl", "--port", std::to_string(port)};
  if (std::string(c.name) == "HostNotRunning") argv[2] = "1";  // nothing listens on port 1
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string err = tt::TestDir() + "/err.txt";
  std::string cmd;
  for (auto& a : argv) cmd += "'" + (a == "infoctl" ? tt::ProgramPath(a) : a) + "' ";
  int status = system((cmd + " >/dev/null 2>" + err).c_str());
  EXPECT_EQ(WEXITSTATUS(status), c.code);
  EXPECT_NE(tt::ReadFile(err).find(c.message), std::string::npos) << tt::ReadFile(err);
}

// A host (or something else on its port) that answers 200 with JSON of
// another shape: infoctl says so and ends with 1, never aborts.
TEST(InfoctlAnswers, OfAnotherShapeGiveAClearError) {
  std::string body;
  httplib::Server fake;
  auto answer = [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
  fake.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(": subscribed\n\nevent: slot\ndata: " + body + "\n\n", "text/event-stream");
  });
  fake.Get(".*", answer);
  fake.Put(".*", answer);
  fake.Post(".*", answer);
  int port = fake.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { fake.listen_after_bind(); });
  const struct {
    std::vector<std::string> args;
    const char* body;
  } cases[] = {
      {{"devices"}, R"({"devices": 5})"},
      {{"devices"}, R"({"devices": [{"device": "x"}]})"},
      {{"get", "1", "1"}, R"({"text": 5})"},
      {{"get", "1", "1", "3"}, R"({"slots": [1, 2]})"},
      {{"set", "1", "1", "x"}, R"({})"},
      {{"request", "1", "alive"}, R"({"result": "yes"})"},
      {{"mode", "1"}, R"({"mode": null})"},
      {{"watch", "1"}, R"({"device": "x", "slot": 1, "text": "t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.body);
    body = c.body;
    std::string cmd = "'" + tt::ProgramPath("infoctl") + "' --port " + std::to_string(port);
    for (const std::string& a : c.args) cmd += " '" + a + "'";
    std::string err = tt::TestDir() + "/err.txt";
    int status = system((cmd + " >/dev/null 2>" + err).c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(tt::ReadFile(err).find("unexpected shape"), std::string::npos) << tt::ReadFile(err);
  }
  fake.stop();
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(
    Infoctl, Cli,
    ::testing::Values(CliCase{"HostNotRunning", {"get", "1", "1"}, 1, "not running"},
                      CliCase{"UnknownDevice", {"get", "2", "1"}, 1, "unknown device 2"},
                      CliCase{"SlotOutOfRange", {"get", "1", "4097"}, 2, "from 1 to 4096"},
                      CliCase{"TextTooLong", {"set", "1", "1", std::string(256, 'x')}, 2, "at most 255 bytes"}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

}  // namespace
