// Fuzz target: the frames a process reads from its endpoint and from its
// connections. The input is a run of frames, each preceded by a 16-bit
// length, fed to one connection's assembler (and checked as replies too);
// nothing may crash or hang, and whatever is accepted must be consistent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "msgwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::Assembler joiner;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = (size_t)data[pos] | ((size_t)data[pos + 1] << 8);
    pos += 2;
    len = std::min(len, size - pos);
    plat::Incoming m;
    switch (joiner.Feed(data + pos, len, &m)) {
      case plat::Assembler::kReady:
        if (m.type != plat::kFrameSend && m.type != plat::kFramePost && m.type != plat::kFrameCancel) abort();
        if (m.hasCopyData && (m.msg != 0x004A || m.type != plat::kFrameSend)) abort();
        if (!m.hasCopyData && !m.data.empty()) abort();
        if (m.data.size() > plat::kCopyDataMax) abort();
        break;
      case plat::Assembler::kError:
        joiner = plat::Assembler();  // the connection would be dropped
        break;
      case plat::Assembler::kPartial:
        if (!joiner.Joining()) abort();
        break;
    }
    // What the receiver counts against its limit on unfinished messages.
    if (joiner.Held() > plat::kCopyDataMax || (!joiner.Joining() && joiner.Held() != 0)) abort();
    uint64_t id;
    int64_t result;
    plat::DecodeReply(data + pos, len, &id, &result);
    pos += len;
  }
  return 0;
}
