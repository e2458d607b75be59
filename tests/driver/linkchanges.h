/*
** One script for both ways the driver shows its lines (the window's list,
** the headless program's standard output): with diagnostics off, a router
** and a console that drop the link, fall silent, go away and come back each
** list every change of their link with its cause, once per change and not
** once per check, and none of the diagnostic chatter.
*/
#ifndef TARVIK_LINKCHANGES_H
#define TARVIK_LINKCHANGES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driverharness.h"
#include "emberlinktest.h"

namespace lc {

// How the script sees the driver: its list lines so far, oldest first
// (without times or device numbers), and a wait that keeps the driver
// running meanwhile (the window's loop, or plain time for a process).
struct Driver {
  std::function<std::vector<std::string>()> lines;
  std::function<bool(const std::function<bool()>&, int)> waitFor;
};

// How often a line stands among the lines from index `from` on.
inline int Count(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  int n = 0;
  for (size_t i = from; i < lines.size(); i++) n += lines[i] == text;
  return n;
}

// The index of the first `text` from index `from` on, or -1.
inline int Find(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i] == text) return (int)i;
  return -1;
}

inline std::string Show(const std::vector<std::string>& lines, size_t from) {
  std::string s;
  for (size_t i = from; i < lines.size(); i++) s += "  " + lines[i] + "\n";
  return s;
}

// The device profile keys the script needs: a link check every second and
// diagnostics off. Written before the driver starts.
inline void Prepare(int device) {
  dh::WriteDeviceKey(device, "Tarvik", "ProbelPollDelay", "100");
  dh::WriteDeviceKey(device, "Tarvik", "DebugMode", "0");
}

// Waits until `texts` were listed in this order from index `from` on; the
// index past the last of them, or -1.
inline int WaitInOrder(const Driver& d, size_t from, const std::vector<std::string>& texts, int timeoutMs) {
  int end = -1;
  d.waitFor(
      [&] {
        auto lines = d.lines();
        size_t at = from;
        for (const auto& t : texts) {
          int i = Find(lines, at, t);
          if (i < 0) return false;
          at = (size_t)i + 1;
        }
        end = (int)at;
        return true;
      },
      timeoutMs);
  return end;
}

// The last line about a link (one that names it: "Probel" or "Ember"), or "".
inline std::string LastOf(const std::vector<std::string>& lines, const std::string& link) {
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].find(link) != std::string::npos && lines[i].compare(0, 4, "hWnd") != 0) return lines[i];
  return "";
}

// Waits until the link's last line says it is connected and it has stayed
// so over two checks; false when it does not settle.
inline bool WaitSettled(const Driver& d, const std::string& link, const std::string& connected, int timeoutMs) {
  return d.waitFor(
      [&] {
        if (LastOf(d.lines(), link) != connected) return false;
        size_t n = d.lines().size();
        d.waitFor(nullptr, 2500);
        auto lines = d.lines();
        return LastOf(lines, link) == connected && Count(lines, n, connected) == 0;
      },
      timeoutMs);
}

// The script. router is a swp08sim, console an embersim (et::SmallConsole),
// both already pointed at by the device's profile.
inline void CheckLinkChanges(const Driver& d, dh::Simulator& router, dh::Simulator& console) {
  const int kWait = 60000;
  ASSERT_TRUE(WaitSettled(d, "Probel", "Probel Connected!", kWait)) << Show(d.lines(), 0);
  ASSERT_TRUE(WaitSettled(d, "Ember", "Ember  Connected!", kWait)) << Show(d.lines(), 0);

  // The router drops the link: down with its cause, then reconnecting and
  // up again.
  size_t mark = d.lines().size();
  ASSERT_EQ(router.Control("drop"), "ok dropped 1");
  EXPECT_GE(WaitInOrder(d, mark, {"Probel CTCP_DISCONNECTED!", "Probel Connected!"}, kWait), 0)
      << Show(d.lines(), mark);
  {
    auto lines = d.lines();
    EXPECT_EQ(Count(lines, mark, "Attempt ReConnect Probel 4!") + Count(lines, mark, "Attempt ReConnect Probel 6!"), 1)
        << Show(lines, mark);
  }

  // The router falls silent: the watchdog closes the link and says why.
  mark = d.lines().size();
  ASSERT_EQ(router.Control("silent on"), "ok");
  EXPECT_GE(WaitInOrder(d, mark, {"No Msg Rx'd from Probel so close TCP iProbelMsgRxd=0"}, kWait), 0)
      << Show(d.lines(), mark);
  ASSERT_EQ(router.Control("silent off"), "ok");
  int silentAt = WaitInOrder(d, mark, {"No Msg Rx'd from Probel so close TCP iProbelMsgRxd=0"}, kWait);
  EXPECT_GE(WaitInOrder(d, (size_t)std::max(silentAt, 0), {"Probel Connected!"}, kWait), 0)
      << Show(d.lines(), mark);
  ASSERT_TRUE(WaitSettled(d, "Probel", "Probel Connected!", kWait)) << Show(d.lines(), mark);

  // The router goes away: down, and its refusals listed once however many
  // checks try again; back on its port: up.
  int port = router.Port();
  mark = d.lines().size();
  router.Process().Kill();
  EXPECT_GE(WaitInOrder(d, mark, {"Probel CTCP_DISCONNECTED!", "Probel  CTCP_CONNECTIONREFUSED!"}, kWait), 0)
      << Show(d.lines(), mark);
  d.waitFor(nullptr, 4500);  // four more checks, each with its attempts
  {
    auto lines = d.lines();
    EXPECT_EQ(Count(lines, mark, "Probel CTCP_DISCONNECTED!"), 1) << Show(lines, mark);
    EXPECT_EQ(Count(lines, mark, "Probel  CTCP_CONNECTIONREFUSED!"), 1) << Show(lines, mark);
    EXPECT_EQ(Count(lines, mark, "Attempt ReConnect Probel 4!") + Count(lines, mark, "Attempt ReConnect Probel 6!"), 1)
        << Show(lines, mark);
  }
  ASSERT_TRUE(router.Start({"swp08sim", "--port", std::to_string(port)}));
  EXPECT_GE(WaitInOrder(d, mark, {"Probel Connected!"}, kWait), 0) << Show(d.lines(), mark);

  // The console drops the link: down with its cause, reconnecting, up.
  mark = d.lines().size();
  ASSERT_EQ(console.Control("drop"), "ok dropped 1");
  EXPECT_GE(WaitInOrder(d, mark, {"Ember  CTCP_DISCONNECTED!", "Attempt ReConnect Ember!", "Ember  Connected!"}, kWait),
            0)
      << Show(d.lines(), mark);
  ASSERT_TRUE(WaitSettled(d, "Ember", "Ember  Connected!", kWait)) << Show(d.lines(), mark);

  // The console goes away: down, refused once, back on its port: up.
  port = console.Port();
  mark = d.lines().size();
  console.Process().Kill();
  EXPECT_GE(WaitInOrder(d, mark, {"Ember  CTCP_DISCONNECTED!", "Ember  CTCP_CONNECTIONREFUSED!"}, kWait), 0)
      << Show(d.lines(), mark);
  d.waitFor(nullptr, 4500);
  {
    auto lines = d.lines();
    EXPECT_EQ(Count(lines, mark, "Ember  CTCP_DISCONNECTED!"), 1) << Show(lines, mark);
    EXPECT_EQ(Count(lines, mark, "Ember  CTCP_CONNECTIONREFUSED!"), 1) << Show(lines, mark);
    EXPECT_EQ(Count(lines, mark, "Attempt ReConnect Ember!"), 1) << Show(lines, mark);
  }
  std::vector<std::string> argv = et::SmallConsole();
  argv.insert(argv.end(), {"--port", std::to_string(port)});
  ASSERT_TRUE(console.Start(argv, true));
  EXPECT_GE(WaitInOrder(d, mark, {"Ember  Connected!"}, kWait), 0) << Show(d.lines(), mark);

  // Through it all, none of the diagnostic chatter.
  for (const auto& line : d.lines())
    for (const char* chatter : {"Poll Probel", "Check ProbelmsgRx", "Check EmbermsgRx", "Retry count=", "*** TCP"})
      EXPECT_EQ(line.find(chatter), std::string::npos) << line;
}

}  // namespace lc

#endif
