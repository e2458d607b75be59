/*
** What the platform tests and their peer programs say to each other: the
** message numbers their windows understand and the handling they share.
*/
#ifndef TARVIK_TESTS_PEER_PROTO_H
#define TARVIK_TESTS_PEER_PROTO_H

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace peer {

constexpr char kClass[] = "TvkPeerWindow";

constexpr UINT kMsgAdd = WM_USER + 1;       // returns wParam + lParam
constexpr UINT kMsgBounce = WM_USER + 2;    // wParam: window to bounce back to, lParam: depth
constexpr UINT kMsgWhere = WM_USER + 3;     // returns the id of the thread that handles it
constexpr UINT kMsgRegister = WM_USER + 4;  // broadcast; wParam: the registering window
constexpr UINT kMsgAnswer = WM_USER + 5;    // sent back during kMsgRegister; wParam: the answering window
constexpr UINT kMsgCount = WM_USER + 6;     // returns how many kMsgRegister arrived
constexpr UINT kMsgBlock = WM_USER + 7;     // the handler never returns
constexpr UINT kMsgQuit = WM_USER + 8;      // the receiving thread leaves its loop
constexpr UINT kMsgThreadSend = WM_USER + 9;  // a new thread of the receiver sends kMsgWhere to the window
constexpr UINT kMsgLocal = WM_USER + 10;      // kept local by the serving window; returns 77

// Depth 1 answers 100; deeper requests bounce to the other side with one
// less, and every level adds 1: depth n gives 99 + n.
inline LRESULT Bounce(HWND self, WPARAM other, LPARAM depth) {
  if (depth <= 1) return 100;
  return SendMessageA(reinterpret_cast<HWND>(other), kMsgBounce, reinterpret_cast<WPARAM>(self), depth - 1) + 1;
}

// The bytes every WM_COPYDATA test uses, and a check of them.
inline void Pattern(uint8_t* p, size_t n, unsigned seed) {
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)((i * 31u + seed * 7u + (i >> 8)) & 0xFF);
}

inline const char* Arg(int argc, char** argv, int i, const char* fallback = "") {
  return i < argc ? argv[i] : fallback;
}

}  // namespace peer

#endif
