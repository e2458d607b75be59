// ciac's decoding of datagrams from anywhere: DecodeMessage, Rx (as the
// receive thread calls it, with the owner's callback) and DecodeAdjustMessage
// on arbitrary bytes never read or write outside their buffers, and every
// text handed on is terminated within its field.
#include <stdint.h>
#include <string.h>

#include "libiac.h"

namespace {

struct Owner : ccallback {
  int Callback(int, int, int, int, int, unsigned char* lParam) override {
    if (!lParam || strnlen(reinterpret_cast<char*>(lParam), CIAC_FIELD_SIZE) >= CIAC_FIELD_SIZE) __builtin_trap();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ciac* channel = [] {
    ciac* c = new ciac;  // never initialised: no socket, no thread
    static Owner owner;
    c->pCallback = &owner;
    return c;
  }();
  int len = size > 4096 ? 4096 : (int)size;
  int first, msg, p1, p2, p3, ws, mode;
  unsigned char text[CIAC_FIELD_SIZE];
  char sender[CIAC_FIELD_SIZE], recipient[CIAC_FIELD_SIZE];
  channel->DecodeMessage(data, len, &first, &msg, &p1, &p2, &p3, text, sender, recipient, &ws, &mode);
  if (strnlen(sender, sizeof sender) >= sizeof sender || strnlen(recipient, sizeof recipient) >= sizeof recipient)
    __builtin_trap();
  channel->Rx(data, len);
  if (strnlen(channel->GetSenderName(), CIAC_NAME_SIZE) >= CIAC_NAME_SIZE) __builtin_trap();

  // The adjust decoder reads a terminated text.
  char adjust[1024];
  size_t n = size < sizeof adjust - 1 ? size : sizeof adjust - 1;
  memcpy(adjust, data, n);
  adjust[n] = 0;
  IAC_ADJUSTMESSAGE a;
  channel->DecodeAdjustMessage(reinterpret_cast<unsigned char*>(adjust), &a);
  if (strnlen(a.acSender, sizeof a.acSender) >= sizeof a.acSender) __builtin_trap();
  for (int i = 0; i < 4; i++) {
    if (strnlen(a.acValue[i], sizeof a.acValue[i]) >= sizeof a.acValue[i]) __builtin_trap();
  }
  return 0;
}
