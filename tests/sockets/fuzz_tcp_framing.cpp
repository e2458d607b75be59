// ctcp's receive framing with any framing choice and any bytes, fed through
// a socket pair and read as the notifications would read them. A simple
// model of the three modes says which records must come out; every record
// must match it, lie in the shared buffer and (framed) end in a NUL.
//
// Input: byte 0 framing (0 terminator, 1 fixed length, 2 raw), byte 1 the
// terminator, bytes 2-3 the record length (little-endian), byte 4 the
// receive mode (bit 0), then the stream.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtcp.h"

namespace {

struct Checker : ccallback {
  std::vector<std::string> records;
  std::string raw;
  int sock = -1;
  bool framed = true;
  int Callback(int iId, int iMsg, int wParam, int wParam2, int, unsigned char* lParam) override {
    if (iId != 9 || iMsg != CTCP_DATARECEIVED || wParam2 != sock) abort();
    if (lParam != reinterpret_cast<unsigned char*>(ctcp::acBuff)) abort();
    if (framed) {
      if (wParam < 0 || wParam > CTCP_RECORD_MAX || lParam[wParam] != 0) abort();
      records.emplace_back(reinterpret_cast<char*>(lParam), (size_t)wParam);
    } else if (wParam > 0) {
      if (wParam > CTCP_BUFFER_SIZE) abort();
      raw.append(reinterpret_cast<char*>(lParam), (size_t)wParam);
    }
    return 0;
  }
};

// What the framed modes must deliver for a stream.
std::vector<std::string> Model(const uint8_t* data, size_t size, bool fixed, unsigned terminator, unsigned length,
                               int mode) {
  std::vector<std::string> out;
  std::string held;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = data[i];
    if (held.size() > CTCP_RECORD_MAX - 1) held.clear();
    if (fixed) {
      if (mode == 0 && (b == '\r' || b == '\n')) continue;
      if (held.size() < length) {
        held.push_back((char)b);
      } else {
        out.push_back(held);
        held.clear();
      }
    } else {
      if (mode == 0 && b == '\n') continue;
      held.push_back((char)b);
      if (b == terminator) {
        out.push_back(held);
        held.clear();
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  int kind = data[0] % 3;
  unsigned terminator = data[1];
  unsigned length = (unsigned)data[2] | (unsigned)data[3] << 8;
  int mode = data[4] & 1;
  data += 5;
  size -= 5;
  if (size > 20000) size = 20000;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);

  Checker checker;
  checker.sock = sv[0];
  checker.framed = kind != 2;
  ctcp tcp;  // no window needed: Read works on any socket
  tcp.pCallback = &checker;
  tcp.uiId = 9;
  tcp.iRxTerminator = kind == 0 ? (int)terminator : kind == 1 ? CTCP_FIXED_LENGTH : CTCP_RAW;
  tcp.uiRxLength = length;
  tcp.SetReceiveMode(mode);

  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(sv[1], data + sent, size - sent);
    if (n > 0)
      sent += (size_t)n;
    else if (errno != EAGAIN)
      break;
    // Read until the pair is empty, as the notifications would.
    while (tcp.Read(sv[0]) > 0) {
    }
  }
  close(sv[0]);
  close(sv[1]);

  if (kind == 2) {
    if (checker.raw != std::string(reinterpret_cast<const char*>(data), sent)) abort();
  } else {
    if (checker.records != Model(data, sent, kind == 1, terminator, length, mode)) abort();
    if (tcp.uiRxCount > CTCP_RECORD_MAX) abort();
  }
  return 0;
}
