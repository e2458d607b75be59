// What the infodriver host tells of a real driver, end to end: the driver
// program, the host, swp08sim and embersim as processes on a private desktop
// and X server. The host's /metrics (read with the Prometheus client
// library's own parser), /health and /devices follow the router and the
// console going down and coming back, as the driver judges its links, and
// carry the driver's own mode, title, counters and list lines.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "driverharness.h"
#include "emberlinktest.h"
#include "guiprocess.h"
#include "testsupport.h"

namespace {

using json = nlohmann::json;

const int kDevice = 33;

std::string HttpGet(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20);
  auto r = cli.Get(path.c_str());
  return r && r->status == 200 ? r->body : "";
}

json JsonGet(int port, const std::string& path) { return json::parse(HttpGet(port, path), nullptr, false); }

// /metrics as the Prometheus client library's parser reads it (family name
// -> {"type", "help", "samples"}); null when it cannot be read or parsed.
json Metrics(int port) {
  std::string text = HttpGet(port, "/metrics");
  if (text.empty()) return json();
  std::string in = tt::TestDir() + "/metrics.txt", out = tt::TestDir() + "/metrics.json";
  FILE* f = fopen(in.c_str(), "w");
  if (!f) return json();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string cmd = std::string(TVK_PYTHON) + " " + TVK_PROMPARSE + " <" + in + " >" + out;
  if (system(cmd.c_str()) != 0) return json();
  json j = json::parse(tt::ReadFile(out), nullptr, false);
  return j.is_discarded() ? json() : j["families"];
}

// The one sample of the family with these labels among its own; NAN when
// there is not exactly one.
double Sample(const json& families, const std::string& family, const std::string& sample, const json& labels) {
  if (!families.is_object() || !families.contains(family)) return NAN;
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

class OpsProcess : public ::testing::Test {
 protected:
  dh::Infodriver info;
  dh::Simulator router, console;
  std::unique_ptr<gp::DriverProcess> driver;

  void SetUp() override {
    ASSERT_TRUE(tt::EnsureDisplay());
    ASSERT_TRUE(info.Start());
  }

  void TearDown() override {
    if (driver && driver->Running()) {
      info.Request(kDevice, "close");
      int code = -1;
      if (!driver->Wait(10000, &code)) driver->Kill();
    }
    dh::CloseCompanions(kDevice);
  }

  // Both links as the metrics, /health and /devices tell them: true when all
  // three say router and console (each "up" or "not up").
  bool Links(bool routerUp, bool consoleUp, std::string* seen) {
    json m = Metrics(info.Port());
    json health = JsonGet(info.Port(), "/health");
    json devices = JsonGet(info.Port(), "/devices");
    json base = {{"device", std::to_string(kDevice)}, {"driver", "main"}};
    auto up = [&](const char* link) {
      json l = base;
      l["link"] = link;
      return Sample(m, "tarvik_link_up", "tarvik_link_up", l);
    };
    std::string hr, hc, dr, dc;
    if (health.is_object()) {
      for (auto& d : health["devices"]) {
        if (d["device"] != kDevice) continue;
        hr = d.value("router", "");
        hc = d.value("console", "");
      }
    }
    if (devices.is_object()) {
      for (auto& d : devices["devices"]) {
        if (d["device"] != kDevice) continue;
        dr = d.value("router", "");
        dc = d.value("console", "");
      }
    }
    *seen = "metrics " + std::to_string(up("router")) + "/" + std::to_string(up("console")) + ", health " + hr + "/" +
            hc + ", devices " + dr + "/" + dc;
    return up("router") == (routerUp ? 1 : 0) && up("console") == (consoleUp ? 1 : 0) && (hr == "up") == routerUp &&
           (hc == "up") == consoleUp && (dr == "up") == routerUp && (dc == "up") == consoleUp;
  }
};

TEST_F(OpsProcess, LinkStatesFollowARouterAndAConsoleGoingDownAndUp) {
  ASSERT_TRUE(router.Start({"swp08sim"}, true));
  ASSERT_TRUE(console.Start(et::SmallConsole(), true));
  dh::PointLinks(kDevice, router.Port(), console.Port());
  const std::pair<const char*, const char*> kKeys[] = {
      {"Max_Linputs", "8"},  {"Max_Loutputs", "4"}, {"Max_Poutputs", "6"},     {"Max_UsrParameter", "4"},
      {"Max_Channels", "3"}, {"Max_CF_Bus", "2"},   {"ProbelPollDelay", "100"}};  // a link check every second
  for (const auto& k : kKeys) dh::WriteDeviceKey(kDevice, "Tarvik", k.first, k.second);
  driver.reset(new gp::DriverProcess({std::to_string(kDevice)}));
  ASSERT_NE(driver->WaitWindow(30000), 0u) << driver->Output() << driver->Boxes();

  std::string seen;
  ASSERT_TRUE(tt::WaitFor([&] { return Links(true, true, &seen); }, 60000)) << seen;

  // The driver's own view: its title, counters and list lines. The counters
  // come at most once a second, so the console's first answers may take one.
  json view;
  tt::WaitFor(
      [&] {
        view = JsonGet(info.Port(), "/devices/" + std::to_string(kDevice) + "/driver")["main"];
        return view.is_object() && view["status"].value("console_rx", 0) > 0;
      },
      10000);
  ASSERT_TRUE(view.is_object());
  EXPECT_NE(view["status"].value("title", std::string()).find("DEV 033"), std::string::npos) << view;
  EXPECT_GT(view["status"].value("router_tx", 0), 0) << view;
  EXPECT_GT(view["status"].value("console_rx", 0), 0) << view;
  bool connected = false;
  for (auto& l : view["lines"]) connected = connected || l["text"] == "Probel Connected!";
  EXPECT_TRUE(connected) << view["lines"];
  json m = Metrics(info.Port());
  json mainOf = {{"device", std::to_string(kDevice)}, {"driver", "main"}, {"link", "router"}};
  EXPECT_LT(Sample(m, "tarvik_link_seconds_since_receive", "tarvik_link_seconds_since_receive", mainOf), 10.0);

  // The router goes and comes back on its port.
  int routerPort = router.Port();
  router.Process().Kill();
  router.Process().Wait(5000);
  ASSERT_TRUE(tt::WaitFor([&] { return Links(false, true, &seen); }, 30000)) << seen;
  ASSERT_TRUE(router.Start({"swp08sim", "--port", std::to_string(routerPort)}, true));
  ASSERT_TRUE(tt::WaitFor([&] { return Links(true, true, &seen); }, 60000)) << seen;
  // Reconnects travel with the counters, at most once a second.
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        m = Metrics(info.Port());
        return Sample(m, "tarvik_link_reconnects", "tarvik_link_reconnects_total", mainOf) >= 1;
      },
      10000));

  // The console likewise.
  int consolePort = console.Port();
  console.Process().Kill();
  console.Process().Wait(5000);
  ASSERT_TRUE(tt::WaitFor([&] { return Links(true, false, &seen); }, 30000)) << seen;
  std::vector<std::string> again = et::SmallConsole();
  again.push_back("--port");
  again.push_back(std::to_string(consolePort));
  ASSERT_TRUE(console.Start(again, true));
  ASSERT_TRUE(tt::WaitFor([&] { return Links(true, true, &seen); }, 60000)) << seen;

  // The driver's own mode follows its answers, whatever the host stores.
  const struct {
    const char* request;
    int mode;
  } modes[] = {{"gorxonly", 1}, {"gotxrx", 2}};
  for (const auto& c : modes) {
    EXPECT_EQ(info.Request(kDevice, c.request)["result"], 1) << c.request;
    EXPECT_TRUE(tt::WaitFor(
        [&] {
          json d = JsonGet(info.Port(), "/devices");
          for (auto& e : d["devices"])
            if (e["device"] == kDevice) return e["driverMode"] == c.mode;
          return false;
        },
        10000))
        << c.request;
    json base = {{"device", std::to_string(kDevice)}, {"driver", "main"}};
    EXPECT_EQ(Sample(Metrics(info.Port()), "tarvik_driver_mode", "tarvik_driver_mode", base), c.mode) << c.request;
  }
  EXPECT_TRUE(driver->Running());
}

}  // namespace
