// Fuzz target for the SW-P-08 decoder: arbitrary bytes in arbitrary blocks.
//
// Input: a sequence of blocks, each a length byte followed by that many
// bytes (a short last block takes what is left). Each block is copied into a
// buffer of exactly its size, so a read past its end is caught, and handed to
// one codec in turn. The owner checks every event against the codec's
// contract; the receive state is checked after every block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libqbrtrprotocolswp08.h"

namespace {

class Checker : public ccallback {
 public:
  int iMode = 1;
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override {
    if (iId != 5 || wParam3 != 0 || lParam != nullptr) abort();
    switch (iMsg) {
      case CRTRPROTOCOL_TALLY:
      case CRTRPROTOCOL_CONNECT:
        if (wParam < 0 || wParam > SWP08_MAX_EVENT_DEST || wParam2 < 0 || wParam2 > SWP08_MAX_EVENT_SOURCE) abort();
        break;
      case CRTRPROTOCOL_INTERROGATE:
        if (wParam < 0 || wParam > SWP08_MAX_EVENT_DEST || wParam2 != 0) abort();
        break;
      case CRTRPROTOCOL_PROTOCOLMODE:
        // Reported only on a change, and only 0 or 1.
        if ((wParam != 0 && wParam != 1) || wParam == iMode || wParam2 != 0) abort();
        iMode = wParam;
        break;
      default:
        abort();  // decoding never sends
    }
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Checker owner;
  crtrprotocolswp08 codec(&owner, 5);
  size_t pos = 0;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    std::unique_ptr<unsigned char[]> block(new unsigned char[len ? len : 1]);
    if (len) memcpy(block.get(), data + pos, len);
    pos += len;
    codec.DecodeDataPW(block.get(), (int)len);
    // A tally dump frame is collected past the frame buffer, in its own,
    // and its length follows from its count byte.
    const bool dump = codec.iRevDataPtr > 3 && codec.acRevData[2] == SWP08_EXTTALLYDUMP;
    const int room = dump ? (int)sizeof codec.acDumpData : (int)sizeof codec.acRevData;
    if (codec.iRevDataPtr < 0 || codec.iRevDataPtr > room) abort();
    const int e = codec.iExpMsgLen;
    const bool dumpLength = dump && e >= 6 && e <= 6 + 2 * 255 && e % 2 == 0;
    if (e != 0 && e != 4 && e != 5 && e != 7 && !dumpLength) abort();
    if (codec.GetProtocolMode() != owner.iMode) abort();
  }
  return 0;
}
