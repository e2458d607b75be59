/*
** crtrprotocolswp08, receiving: the frame state machine of DecodeDataPW, the
** dispatch of complete frames and the event emitters.
**
** A frame on the wire is DLE STX, the command byte and its data, the byte
** count, the checksum, DLE ETX, with every DLE between start and end sent
** twice. The machine collects a frame from its DLE STX into acRevData and
** dispatches it as soon as the bytes its command needs have arrived; the
** byte count and checksum are stored but not compared with anything.
*/
#include "libqbrtrprotocolswp08.h"

#include <string.h>

#include <windows.h>

namespace {

// Byte count (command and data bytes) that each known command carries; a
// frame is complete when that many bytes plus the byte count and checksum
// have arrived after DLE STX. 0 for a command the codec does not know: such
// a frame is collected but never dispatched.
int ExpectedLength(unsigned char cmd) {
  switch (cmd) {
    case SWP08_INTERROGATE:
      return 4;
    case SWP08_CONNECT:
    case SWP08_TALLY:
    case SWP08_CONNECTED:
    case SWP08_EXTINTERROGATE:
      return 5;
    case SWP08_EXTCONNECT:
    case SWP08_EXTTALLY:
    case SWP08_EXTCONNECTED:
    case SWP08_ALIVE:
      return 7;
    default:
      return 0;
  }
}

const char* CommandName(unsigned char cmd) {
  switch (cmd) {
    case SWP08_INTERROGATE:
      return "SWP08_INTERROGATE";
    case SWP08_CONNECT:
      return "SWP08_CONNECT";
    case SWP08_TALLY:
      return "SWP08_TALLY ";
    case SWP08_CONNECTED:
      return "SWP08_CONNECTED";
    case SWP08_EXTINTERROGATE:
      return "SWP08_EXTINTERROGATE";
    case SWP08_EXTCONNECT:
      return "SWP08_EXTCONNECT";
    case SWP08_EXTTALLY:
      return "SWP08_EXTTALLY";
    case SWP08_EXTCONNECTED:
      return "SWP08_EXTCONNECTED";
    case SWP08_EXTTALLYDUMP:
      return "SWP08_EXTTALLYDUMP";
    default:
      return nullptr;
  }
}

}  // namespace

int crtrprotocolswp08::DecodeDataPW(const unsigned char* pData, int iDataLen) {
  if (!pData || iDataLen <= 0) return 0;
  // Each byte's traces dump the whole block, so a block costs time that grows
  // with the square of its length; that is paid only while a viewer listens,
  // and the check is made once per block so the silent path stays lean.
  const bool bTrace = PlatDebugListening() != 0;
  // In a frame: lives for this block only, so a frame split over two blocks
  // is lost (its remainder meets the machine outside a frame).
  bool bInFrame = false;

  if (bTrace) {
    ODS("Decode data");
    ODH(pData, (unsigned int)iDataLen);
  }
  for (int i = 0; i < iDataLen; i++) {
    unsigned char b = pData[i];
    if (bTrace) {
      ODS("Hex Data in     pData[%d]=%x   iRevDataPtr=%d", i, b, iRevDataPtr);
      ODH(pData, (unsigned int)iDataLen);
      ODH(acRevData, sizeof acRevData);
    }
    if (b == SWP08_DLE) {
      // A DLE is read with its partner; one at the end of the block has none
      // and is ignored.
      if (i + 1 >= iDataLen) continue;
      unsigned char n = pData[i + 1];
      if (n == SWP08_STX) {
        // Start of frame, also in the middle of another one. The STX itself
        // is stored as the next byte, at position 1.
        if (bTrace) ODS("SOM Rx'd length=%d", iDataLen);
        acRevData[0] = SWP08_DLE;
        acRevData[1] = SWP08_STX;
        iRevDataPtr = 1;
        iExpMsgLen = 0;
        bInFrame = true;
        continue;
      }
      if (n == SWP08_ACK || n == SWP08_NAK) {
        // The ACK or NAK byte then meets the machine outside a frame and is
        // dropped.
        if (bTrace) {
          if (n == SWP08_ACK)
            ODS("ACK ACK ACK ACK Rx'd length=%d i=%d", iDataLen, i);
          else
            ODS("NAK NAK NAK NAK Rx'd length=%d i=%d", iDataLen, i);
        }
        ResetBuffer();
        bInFrame = false;
        continue;
      }
      if (n == SWP08_ETX) {
        if (bTrace) ODS("EOM Rx'd length=%d", iDataLen);
        ResetBuffer();
        bInFrame = false;
        continue;
      }
      if (n != SWP08_DLE) continue;  // a stray DLE: ignored, its partner is read next
      // A doubled DLE is one data byte 0x10.
      if (bTrace) ODS("DLE DUAL DLE  Rx'd length=%d i=%d", iDataLen, i);
      i++;
    }
    ReceiveByte(b, i, bInFrame, bTrace);
  }
  return 0;
}

void crtrprotocolswp08::ReceiveByte(unsigned char b, int i, bool& bInFrame, bool bTrace) {
  if (bInFrame && iRevDataPtr > 2 && acRevData[2] == SWP08_EXTTALLYDUMP) {
    ReceiveDumpByte(b, bInFrame);
    return;
  }
  if (!bInFrame || iRevDataPtr >= (int)sizeof acRevData) {
    // Outside a frame the byte is dropped. A frame longer than the buffer is
    // abandoned whole: the rest of it is dropped too, up to the next DLE STX,
    // rather than collected as though it began a frame of its own (whatever
    // sat at its third position would be taken for a command).
    ResetBuffer();
    bInFrame = false;
    return;
  }
  if (bTrace) ODS("Data Rx'd = %x i is-- %d  iRevDataPtr=%d", b, i, iRevDataPtr);
  if (iRevDataPtr == 2) {
    iExpMsgLen = ExpectedLength(b);
    if (bTrace) {
      ODS("Probel Commnand Rx'd = %x i is-- %d", b, i);
      if (const char* name = CommandName(b)) ODS("%s", name);
    }
  }
  acRevData[iRevDataPtr++] = b;
  if (iExpMsgLen > 0 && iRevDataPtr == iExpMsgLen + 4) {
    Dispatch(bTrace);
    ResetBuffer();
    // The frame is done; anything before its DLE ETX is not a frame of its
    // own and is dropped, for the same reason as above.
    bInFrame = false;
  }
}

// A byte of a tally dump frame from its fourth on (matrix, level, count,
// first destination, then two bytes per tally). Its length is known from the
// count byte; a frame whose count asks for more than the buffer is abandoned.
void crtrprotocolswp08::ReceiveDumpByte(unsigned char b, bool& bInFrame) {
  if (iRevDataPtr >= (int)sizeof acDumpData) {
    ResetBuffer();
    bInFrame = false;
    return;
  }
  if (iRevDataPtr == 3) memcpy(acDumpData, acRevData, 3);
  acDumpData[iRevDataPtr++] = b;
  if (iRevDataPtr == 6) iExpMsgLen = 6 + 2 * b;  // command, matrix, level, count, first (2)
  if (iExpMsgLen > 0 && iRevDataPtr == iExpMsgLen + 4) {
    DispatchDump();
    ResetBuffer();
    bInFrame = false;
  }
}

void crtrprotocolswp08::DispatchDump() {
  const unsigned char* f = acDumpData;
  SetProtocolMode(1);
  int count = f[5];
  int first = MakeExtDestination(f[6], f[7]);
  for (int k = 0; k < count; k++) ProcessTally(first + k, MakeExtSource(f[8 + 2 * k], f[9 + 2 * k]));
}

void crtrprotocolswp08::Dispatch(bool bTrace) {
  const unsigned char* f = acRevData;
  if (bTrace) ODS("Switch on Probel Commnand Rx'd = acRevData[2] is %x", f[2]);
  switch (f[2]) {
    case SWP08_TALLY:
      if (bTrace) ODS("#SWP08_TALLY ");
      // A tally and a connected report carry the same fields.
      [[fallthrough]];
    case SWP08_CONNECTED:
      if (bTrace) ODS("#SWP08_CONNECTED");
      SetProtocolMode(0);
      ProcessTally(MakeDestination(f[4], f[5]), MakeSource(f[4], f[6]));
      break;
    case SWP08_EXTTALLY:
      if (bTrace) ODS("#SWP08_EXTTALLY");
      [[fallthrough]];
    case SWP08_EXTCONNECTED:
      if (bTrace) ODS("#SWP08_EXTCONNECTED");
      SetProtocolMode(1);
      ProcessTally(MakeExtDestination(f[5], f[6]), MakeExtSource(f[7], f[8]));
      break;
    // Router-bound commands, read where this codec's own encoders put the
    // numbers: matrix/level at 3, multiplier at 4, destination at 5, source
    // at 6 (normal); matrix 3, level 4, destination 5-6, source 7-8
    // (extended).
    case SWP08_INTERROGATE:
      if (bTrace) ODS("#SWP08_INTERROGATE");
      SetProtocolMode(0);
      ProcessInterrogate(MakeDestination(f[4], f[5]));
      break;
    case SWP08_CONNECT:
      if (bTrace) ODS("#SWP08_CONNECT");
      SetProtocolMode(0);
      ProcessConnect(MakeDestination(f[4], f[5]), MakeSource(f[4], f[6]));
      break;
    case SWP08_EXTINTERROGATE:
      if (bTrace) ODS("#SWP08_EXTINTERROGATE");
      SetProtocolMode(1);
      ProcessExtInterrogate(MakeExtDestination(f[5], f[6]));
      break;
    case SWP08_EXTCONNECT:
      if (bTrace) ODS("#SWP08_EXTCONNECT");
      SetProtocolMode(1);
      ProcessConnect(MakeExtDestination(f[5], f[6]), MakeExtSource(f[7], f[8]));
      break;
    default:
      break;  // SWP08_ALIVE: carries nothing for us
  }
}

void crtrprotocolswp08::ProcessTally(int dest, int sce) {
  ODS("ProcessTally dest=%d sce=%d", dest, sce);
  if (dest > SWP08_MAX_EVENT_DEST) return;
  if (sce > SWP08_MAX_EVENT_SOURCE) sce = -1;
  Emit(CRTRPROTOCOL_TALLY, dest, sce);
}

void crtrprotocolswp08::ProcessConnect(int dest, int sce) {
  ODS("ProcessConnect dest=%d sce=%d", dest, sce);
  if (dest > SWP08_MAX_EVENT_DEST) return;
  if (sce > SWP08_MAX_EVENT_SOURCE) sce = -1;
  Emit(CRTRPROTOCOL_CONNECT, dest, sce);
}

void crtrprotocolswp08::ProcessInterrogate(int dest) {
  ODS("ProcessInterrogate dest=%d", dest);
  if (dest > SWP08_MAX_EVENT_DEST) return;
  Emit(CRTRPROTOCOL_INTERROGATE, dest, 0);
}

void crtrprotocolswp08::ProcessExtInterrogate(int dest) {
  ODS("ProcessExtInterrogate dest=%d", dest);
  if (dest > SWP08_MAX_EVENT_DEST) return;
  Emit(CRTRPROTOCOL_INTERROGATE, dest, 0);
}
