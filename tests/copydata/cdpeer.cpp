// cdpeer NAME: a channel peer for the tests. Owns the channel window NAME and
// answers requests by message number, counted from WM_USER (the channel
// passes on application numbers only):
//   100  block: writes "ABC" into the block, returns 7
//   101  returns 65537
//   102  returns the request's wParam
//   103  numeric: returns lParam + 1
//   150  returns 5, but the window keeps it to its own process
//   110  block: sends request 200 (block "inner") back to the sender's window
//        named in the block's text, checks its answer, then writes
//        "OUTER:<inner reply text>:<inner result>" and returns 99
//   120  stops its own process (SIGSTOP) inside the handler; once it goes
//        on, writes "LATE" into a block and returns 8
// Every request is printed to stdout as "RX <msg> <wParam> <lParam or text>",
// msg counted from WM_USER.
// It prints "READY" once its window exists.
//
// cdpeer send TITLE MSG WPARAM LPARAM: sends one numeric request to the
// window TITLE, prints the result and ends.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "libcopydata.h"

namespace {

ccopydata* g_channel = nullptr;

struct Peer : ccallback {
  int Callback(int, int iMsg, int number, int wParam, int, unsigned char* lParam) override {
    if (iMsg != CCOPYDATA_MESSAGE) return 0;
    int uMsg = number - WM_USER;
    char* block = reinterpret_cast<char*>(lParam);
    bool isBlock = g_channel && g_channel->IsReceivedBlock(lParam);
    if (uMsg < 100 || uMsg > 199) return 0;  // the window's own messages
    if (isBlock) {
      printf("RX %d %d %s\n", uMsg, wParam, block);
    } else {
      printf("RX %d %d %ld\n", uMsg, wParam, (long)(intptr_t)lParam);
    }
    fflush(stdout);
    switch (uMsg) {
      case 100:
        if (isBlock) strcpy(block, "ABC");
        return 7;
      case 101:
        return 65537;
      case 102:
        return wParam;
      case 103:
        return (int)(intptr_t)lParam + 1;
      case 150:
        return 5;
      case 120:
        raise(SIGSTOP);
        if (isBlock) strcpy(block, "LATE");
        return 8;
      case 110: {
        if (!isBlock) return 0;
        HWND back = g_channel->FindTargetWindow(block);
        char inner[CD_BLOCK_SIZE] = "inner";
        long r = g_channel->CDSendMessage(back, WM_USER + 200, 0, (long)inner, 256, 1);
        snprintf(block, CD_BLOCK_SIZE, "OUTER:%.480s:%ld", inner, r);
        return 99;
      }
      default:
        return 0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && !strcmp(argv[1], "send")) {
    ccopydata sender(nullptr, "cdpeer_sender", 0);
    HWND to = sender.FindTargetWindow(argv[2]);
    long r = sender.CDSendNumericMessage(to, (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]), (unsigned)atol(argv[5]));
    printf("RESULT %ld\n", r);
    return to ? 0 : 1;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: cdpeer NAME | cdpeer send TITLE MSG WPARAM LPARAM\n");
    return 2;
  }
  Peer peer;
  g_channel = new ccopydata(&peer, argv[1], 0);
  if (!g_channel->hWnd) return 1;
  PlatKeepMessagesLocal(g_channel->hWnd, WM_USER + 150, WM_USER + 150);
  printf("READY\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  delete g_channel;
  return 0;
}
