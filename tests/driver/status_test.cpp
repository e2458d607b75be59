// The driver's status for the infodriver host (TarvikStatus), on its own: a
// message carries only what changed since the last one the host took, the
// mode, title and link states go at once while counters wait about a second
// (ten when only the links' own traffic moved them), a new registration sends
// everything again, and list lines made before the first registration reach
// the host once it is known.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TarvikStatus.h"

namespace {

// Reads "key=value" lines into a map (what the host keeps).
std::map<std::string, std::string> Keys(const std::string& text) {
  // Lines without an '=' are skipped, a repeated key keeps its last value, and the value is
  // everything after the first '=' on the line, so it may itself hold '='. A last line without a
  // line end is still read, because end then falls back to the text's size.
  std::map<std::string, std::string> keys;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    // Stepping past the line end also ends the loop after the last line, since at then reaches or
    // passes the size.
    at = end + 1;
  }
  return keys;
}

struct Host {
  bool takesStatus = true, takesLines = true, refuse = false;
  std::vector<std::string> sent, lines;
  TarvikStatus::Values values;
};

class Status : public ::testing::Test {
 protected:
  Host host;
  // The five hooks, in the order given: read the values, ask whether the host takes status, send a
  // status text (0 taken, 1 refused), ask whether it takes list lines, send a line.
  TarvikStatus status{TarvikStatus::Hooks{[this](TarvikStatus::Values& v) { v = host.values; },
                                          [this] { return host.takesStatus; },
                                          [this](const char* t) {
                                            if (host.refuse) return 1;
                                            host.sent.push_back(t);
                                            return 0;
                                          },
                                          [this] { return host.takesLines; },
                                          [this](const char* t) {
                                            host.lines.push_back(t);
                                            return 0;
                                          }}};

  // Keys of the newest message the host took, or an empty map when it took none.
  std::map<std::string, std::string> Last() const {
    return host.sent.empty() ? std::map<std::string, std::string>() : Keys(host.sent.back());
  }
};

TEST_F(Status, TheFirstMessageCarriesEveryKey) {
  host.values.router = "up";
  host.values.console = "silent";
  host.values.routerLastRx = 1760000000123ULL;
  host.values.counters.uiNetTx = 7;
  host.values.counters.uiComRx = 3;
  host.values.requestsRefused = 1;
  host.values.maxSources = 64;
  host.values.maxDestinations = 32;
  status.Request();
  status.Request();
  status.Request();
  status.Ignored();
  status.Published();
  status.Registered();
  status.Shown(2, "DEV 033 TxRx", 1000);
  // The expected count of 19 keys is the full set every later test checks for; uiNetTx appears as
  // router_tx and uiComRx as device_rx, and requests_refused comes out as 2 where the values read
  // 1.
  ASSERT_EQ(host.sent.size(), 1u);
  auto k = Last();
  const std::map<std::string, std::string> want = {
      {"mode", "2"},          {"title", "DEV 033 TxRx"}, {"router", "up"},          {"console", "silent"},
      {"max_sources", "64"},  {"max_destinations", "32"}, {"router_last_rx", "1760000000123"},
      {"console_last_rx", "0"}, {"router_reconnects", "0"}, {"console_reconnects", "0"},
      {"router_tx", "7"},     {"router_rx", "0"},        {"console_tx", "0"},        {"console_rx", "0"},
      {"device_tx", "0"},     {"device_rx", "3"},        {"publications", "1"},
      {"requests_taken", "1"}, {"requests_refused", "2"}};
  EXPECT_EQ(k, want);
}

TEST_F(Status, ModeTitleAndLinksGoAtOnceCountersAtMostOnceASecondAndTrafficAloneEveryTen) {
  // A first full message goes out here and is cleared, so each step below sees only what it sends
  // itself.
  status.Registered();
  status.Shown(0, "start", 1000);
  host.sent.clear();

  struct Step {
    const char* what;
    unsigned long long at;
    int mode;            // -1: a tick, else Shown with this mode
    const char* router;  // the router link as read
    unsigned int tx;     // the router's sent counter as read (the link's own traffic)
    bool publish;        // one slot publication before the step
    unsigned int refused;  // requests refused as read
    std::map<std::string, std::string> sent;  // empty: nothing sent
  } const steps[] = {
      {"nothing changed", 1100, -1, "down", 0, false, 0, {}},
      {"a counter moves before the second is over", 1500, -1, "down", 5, false, 0, {}},
      {"a link goes up: at once, without the counter", 1600, 0, "up", 5, false, 0, {{"router", "up"}}},
      {"the second is over, only traffic moved: it waits", 2000, -1, "up", 5, false, 0, {}},
      {"a publication takes the counters along", 2100, -1, "up", 5, true, 0,
       {{"router_tx", "5"}, {"publications", "1"}}},
      {"the mode changes", 2200, 1, "up", 6, false, 0, {{"mode", "1"}}},
      {"same again: nothing", 2300, 1, "up", 6, false, 0, {}},
      {"another publication within the second waits", 2500, -1, "up", 6, true, 0, {}},
      {"then goes once the second is over", 3100, -1, "up", 6, false, 0,
       {{"router_tx", "6"}, {"publications", "2"}}},
      {"traffic alone for nine seconds: nothing", 12000, -1, "up", 15, false, 0, {}},
      {"ten seconds after the last counters: the traffic goes", 13100, -1, "up", 16, false, 0, {{"router_tx", "16"}}},
      {"a refusal a second later goes", 14100, -1, "up", 17, false, 1,
       {{"router_tx", "17"}, {"requests_refused", "1"}}},
  };
  // Each step sets what the hooks will read, publishes once if asked, then ticks or shows; it must
  // send nothing, or exactly one message holding exactly the listed keys. For example the counter
  // moved at 1500 still waits at 2000, because only traffic moved, and the publication at 2100
  // takes router_tx=5 along; 13100 is ten seconds after the counters last went at 3100.
  for (const Step& s : steps) {
    host.values.router = s.router;
    host.values.counters.uiNetTx = s.tx;
    host.values.requestsRefused = s.refused;
    if (s.publish) status.Published();
    size_t before = host.sent.size();
    if (s.mode < 0)
      status.Tick(s.at);
    else
      status.Shown(s.mode, "start", s.at);
    if (s.sent.empty()) {
      EXPECT_EQ(host.sent.size(), before) << s.what << ": " << host.sent.back();
    } else {
      ASSERT_EQ(host.sent.size(), before + 1) << s.what;
      EXPECT_EQ(Last(), s.sent) << s.what;
    }
  }
}

TEST_F(Status, WhatTheHostDidNotTakeIsSentAgainAndANewHostGetsEverything) {
  status.Registered();
  host.takesStatus = false;
  status.Shown(1, "one", 1000);
  EXPECT_TRUE(host.sent.empty()) << "nothing goes to a host that did not announce the status";

  host.takesStatus = true;
  // The refused message counts as not taken, so the message at 1200 still carries the whole set:
  // mode 2 and the new router state as well.
  host.refuse = true;
  status.Shown(2, "two", 1100);
  host.refuse = false;
  host.values.router = "connecting";
  status.Shown(2, "two", 1200);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(Last()["mode"], "2");
  EXPECT_EQ(Last()["router"], "connecting");
  EXPECT_EQ(Last().size(), 19u) << host.sent.back();

  // A new registration sends all 19 keys again although nothing changed since 1200.
  status.Registered();  // a host that knows nothing yet
  status.Shown(2, "two", 1300);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(Last().size(), 19u) << host.sent.back();
}

TEST_F(Status, TitlesStayOnOneLineAndWithinTheirSize) {
  status.Registered();
  // The title is 304 bytes with a line break near the start; the replace puts a two-byte character
  // in bytes 254 and 255. Each of CR and LF becomes a space, and the title stops at 254 bytes
  // rather than splitting that character.
  std::string longTitle = "A\r\nB" + std::string(300, 'x');
  longTitle.replace(254, 2, "\xc3\xa9");  // a two-byte character across byte 255
  status.Shown(0, longTitle.c_str(), 1000);
  std::string title = Last()["title"];
  EXPECT_EQ(title.substr(0, 4), "A  B");
  EXPECT_EQ(title.size(), 254u) << "cut before the character that would not fit";
  EXPECT_EQ(host.sent.back().find('\r'), std::string::npos);
}

TEST_F(Status, LinesBeforeTheFirstRegistrationWaitForTheHost) {
  host.takesLines = false;
  // Three more lines than kEarlyLines, none taken; on the first registration only the newest
  // kEarlyLines go, so the first one sent is "early 3".
  for (size_t i = 0; i < TarvikStatus::kEarlyLines + 3; i++) status.Line(("early " + std::to_string(i)).c_str());
  EXPECT_TRUE(host.lines.empty());
  host.takesLines = true;
  status.Registered();
  ASSERT_EQ(host.lines.size(), TarvikStatus::kEarlyLines) << "the oldest are dropped";
  EXPECT_EQ(host.lines.front(), "early 3");
  status.Line("later");
  EXPECT_EQ(host.lines.back(), "later");

  // After the first registration a line the host does not take is not kept for a later one.
  host.takesLines = false;
  status.Line("to a host that takes none");
  host.takesLines = true;
  status.Registered();
  EXPECT_EQ(host.lines.back(), "later") << "after the first registration nothing is kept back";
}

}  // namespace
