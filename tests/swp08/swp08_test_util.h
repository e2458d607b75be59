/*
** Helpers shared by the SW-P-08 tests: hex text to bytes and back, and an
** owner that records every event the codec reports.
*/
#ifndef TARVIK_TESTS_SWP08_TEST_UTIL_H
#define TARVIK_TESTS_SWP08_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "libqbrtrprotocolswp08.h"

namespace swp08test {

using Bytes = std::vector<unsigned char>;

// "10 02 0a" -> {0x10, 0x02, 0x0a}.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back((unsigned char)strtoul(tok.c_str(), nullptr, 16));
  return out;
}

inline std::string ToHex(const unsigned char* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}
inline std::string ToHex(const Bytes& v) { return ToHex(v.data(), v.size()); }

struct Event {
  int iId;
  int iMsg;
  int w1;
  int w2;
  bool operator==(const Event& o) const { return iId == o.iId && iMsg == o.iMsg && w1 == o.w1 && w2 == o.w2; }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  const char* name = "?";
  switch (e.iMsg) {
    case CRTRPROTOCOL_TALLY: name = "TALLY"; break;
    case CRTRPROTOCOL_CONNECT: name = "CONNECT"; break;
    case CRTRPROTOCOL_INTERROGATE: name = "INTERROGATE"; break;
    case CRTRPROTOCOL_SEND: name = "SEND"; break;
    case CRTRPROTOCOL_PROTOCOLMODE: name = "MODE"; break;
  }
  return os << name << "(id " << e.iId << ", " << e.w1 << ", " << e.w2 << ")";
}

// Event shorthands with the id 0 that the driver gives the codec.
inline Event Tally(int d, int s) { return {0, CRTRPROTOCOL_TALLY, d, s}; }
inline Event Connect(int d, int s) { return {0, CRTRPROTOCOL_CONNECT, d, s}; }
inline Event Interrogate(int d) { return {0, CRTRPROTOCOL_INTERROGATE, d, 0}; }
inline Event Mode(int m) { return {0, CRTRPROTOCOL_PROTOCOLMODE, m, 0}; }

// Records events; frames sent are kept apart, byte for byte.
struct Recorder : ccallback {
  std::vector<Event> events;
  std::vector<Bytes> sent;
  int iResult = 0;
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override {
    if (iMsg == CRTRPROTOCOL_SEND) sent.emplace_back(lParam, lParam + wParam);
    events.push_back({iId, iMsg, wParam, wParam2});
    return iResult;
  }
};

}  // namespace swp08test

#endif
