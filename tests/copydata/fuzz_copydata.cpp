// The channel's decoding of a received request or reply: any dwData, any
// size, any bytes, with a handler that rewrites blocks, must never read or
// write outside what it was given.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <windows.h>

#include "libcopydata.h"

namespace {

ccopydata* g_channel = nullptr;

struct Handler : ccallback {
  int Callback(int, int iMsg, int uMsg, int, int, unsigned char* lParam) override {
    if (iMsg == CCOPYDATA_MESSAGE && g_channel && g_channel->IsReceivedBlock(lParam)) {
      size_t n = strlen(reinterpret_cast<char*>(lParam));  // always terminated
      if (n > 0) lParam[0] ^= 1;
      if (uMsg & 1) memset(lParam, 'x', CD_BLOCK_SIZE - 1);  // a handler may fill the block
    }
    return uMsg;
  }
};

Handler g_handler;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_channel) g_channel = new ccopydata(&g_handler, "fuzz_channel", 0);
  if (size < 5) return 0;
  COPYDATASTRUCT cds;
  uint32_t dw;
  memcpy(&dw, data, 4);
  cds.dwData = dw;
  // Sizes around the two forms are the interesting ones.
  static const size_t kSizes[] = {0, 1, 15, 16, 17, 512, 513, 514};
  size_t payload = size - 5;
  size_t chosen = data[4] < 8 ? kSizes[data[4]] : payload;
  if (chosen > payload) chosen = payload;
  std::vector<uint8_t> bytes(data + 5, data + 5 + chosen);
  cds.cbData = (DWORD)chosen;
  cds.lpData = bytes.empty() ? nullptr : bytes.data();
  // Replies go to our own window, so the reply path is decoded too.
  g_channel->CDReceiveMessage(g_channel->hWnd, g_channel->hWnd, &cds);
  if (strnlen(acCopyDataResult, CD_BLOCK_SIZE) == CD_BLOCK_SIZE) __builtin_trap();
  return 0;
}
