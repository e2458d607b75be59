/*
** What the Ember tests share: the start-up poll's request texts for a small
** console, and the console simulator's verbose trace read back (what it was
** asked, set, and sent as empty frames, per connection).
*/
#ifndef TARVIK_EMBERLINKTEST_H
#define TARVIK_EMBERLINKTEST_H

#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "driverharness.h"
#include "testsupport.h"

namespace et {

using Texts = std::vector<std::string>;

// The texts one item of a pass asks for, as the passes are laid down: with
// n the item and N = n + 300 for the clean-feed buses.
inline Texts Item(int pass, int n) {
  char t[64];
  Texts out;
  auto add = [&](const char* format, int v) {
    snprintf(t, sizeof t, format, v);
    out.push_back(t);
  };
  switch (pass) {
    case 1: add("4,1,%d,15,2,-1", n); add("4,1,%d,16,2,-1", n); add("4,1,%d,19,8,-1", n); break;
    case 2: add("4,1,%d,9,1,-1", n); break;
    case 3: add("4,1,%d,10,1,-1", n); break;
    case 4: add("4,1,%d,8,1,-1", n); break;
    case 6: add("4,12,%d,15,2,-1", n); break;
    case 7: add("4,1,%d,1,1,-1", n); break;
    case 8: add("4,6,%d,0,0,???", n); break;
    case 9: add("4,2,%d,6,2,-1", n + 300); add("6,253,%d,4,0,-1", n + 300); break;
    case 10: add("4,2,%d,25,11,-1", n + 300); add("4,2,%d,25,12,-1", n + 300); add("4,2,%d,25,20,-1", n + 300); break;
  }
  return out;
}

// What the console simulator received, from its verbose trace: one entry per
// parameter of a frame ("query 4,1,3,1,1", "set 4,2,301,25,11") and one per
// empty frame ("keep-alive"), each with the connection it came on.
struct ConsoleEntry {
  int peer;
  std::string what;
};

inline std::vector<ConsoleEntry> ConsoleTrace(const dh::Simulator& sim) {
  static const std::regex param(R"(embersim: connection (\d+): (query|set) ([0-9,]+) = )");
  static const std::regex empty(R"(embersim: connection (\d+): empty frame)");
  std::vector<ConsoleEntry> out;
  std::string text = tt::ReadFile(sim.OutputPath());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, param))
      out.push_back({std::stoi(m[1]), m[2].str() + " " + m[3].str()});
    else if (std::regex_search(line, m, empty))
      out.push_back({std::stoi(m[1]), "keep-alive"});
  }
  return out;
}

inline std::vector<std::string> TraceOf(const std::vector<ConsoleEntry>& trace, int peer, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& e : trace)
    if (e.peer == peer && e.what.compare(0, prefix.size(), prefix) == 0) out.push_back(e.what);
  return out;
}

// The queries of the whole start-up poll of a console with 8 inputs, 4
// outputs, 6 patch outputs, 4 user parameters, 3 strips and 2 buses, in
// order, as the console receives them.
inline std::vector<std::string> StartUpQueries() {
  std::vector<std::string> out;
  auto add = [&](const Texts& texts) {
    for (const auto& t : texts) out.push_back("query " + t.substr(0, t.rfind(',')));
  };
  for (int pass : {1, 2, 3, 4})
    for (int n = 1; n <= 8; n++) add(Item(pass, n));
  for (int n = 1; n <= 6; n++) {
    if (n <= 4) add({"4,7," + std::to_string(n) + ",98,1,-1"});
    add({"4,512," + std::to_string(n) + ",98,1,-1"});
  }
  for (int n = 1; n <= 4; n++) add(Item(6, n));
  for (int n = 1; n <= 8; n++) add(Item(7, n));
  for (int n = 1; n <= 3; n++) add(Item(8, n));
  add({"4,33,1,0,0,???", "4,33,2,0,0,???"});
  for (int pass : {9, 10})
    for (int n = 1; n <= 2; n++) add(Item(pass, n));
  return out;
}

// The last connection the console simulator took.
inline int LastPeer(const dh::Simulator& sim) {
  static const std::regex connected(R"(embersim: connection (\d+) from port)");
  std::string text = tt::ReadFile(sim.OutputPath());
  int peer = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), connected), end; it != end; ++it) peer = std::stoi((*it)[1]);
  return peer;
}

// The console simulator for these tests, tracing what it receives into its
// output file.
inline std::vector<std::string> SmallConsole(int buses = 2) {
  return {"embersim", "-v", "--inputs", "8", "--outputs", "4", "--patch-outputs", "6",
          "--user-params", "4", "--strips", "3", "--buses", std::to_string(buses)};
}

}  // namespace et

#endif
