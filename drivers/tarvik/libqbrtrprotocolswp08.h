/*
** crtrprotocolswp08: the driver's SW-P-08 router codec.
**
** Receiving: DecodeDataPW takes each block read from the router link, finds
** the frames in it and reports what they carry to the owner through
** ccallback (tallies, and the router-bound connect and interrogate commands).
** Sending: the Get/Set operations build interrogate and connect messages,
** frame them (byte count, checksum, DLE doubling) and hand each finished
** frame to the owner as one CRTRPROTOCOL_SEND event.
**
** The codec keeps no routing state, only the bytes of the frame being
** received and the protocol form (normal or extended) of the last frame.
** A frame must arrive whole within one block: the in-frame flag lives for
** one call only, so the remainder of a split frame is dropped.
*/
#ifndef TARVIK_LIBQBRTRPROTOCOLSWP08_H
#define TARVIK_LIBQBRTRPROTOCOLSWP08_H

#include "libcallback.h"

// Events to the owner: Callback(iId, code, wParam, wParam2, 0, lParam).
#define CRTRPROTOCOL_TALLY 5377           // destination, source (-1 when above 65535)
#define CRTRPROTOCOL_CONNECT 5378         // destination, source (-1 when above 65535)
#define CRTRPROTOCOL_INTERROGATE 5379     // destination, 0
#define CRTRPROTOCOL_SEND 5380            // frame length, 0; lParam the frame on the wire
#define CRTRPROTOCOL_CHECKSUMERROR 5381   // reserved: received checksums are not checked
#define CRTRPROTOCOL_PROTOCOLMODE 5382    // the new protocol mode (0 normal, 1 extended), 0

// Framing bytes.
#define SWP08_DLE 0x10
#define SWP08_STX 0x02
#define SWP08_ETX 0x03
#define SWP08_ACK 0x06
#define SWP08_NAK 0x15

// Command bytes. Router-bound: sent by a controller. Controller-bound: sent
// by the router.
#define SWP08_INTERROGATE 0x01
#define SWP08_CONNECT 0x02
#define SWP08_TALLY 0x03
#define SWP08_CONNECTED 0x04
#define SWP08_ALIVE 0x08
#define SWP08_EXTINTERROGATE 0x81
#define SWP08_EXTCONNECT 0x82
#define SWP08_EXTTALLY 0x83
#define SWP08_EXTCONNECTED 0x84
#define SWP08_EXTTALLYDUMPREQUEST 0x95  // matrix, level: every tally of that matrix and level
#define SWP08_EXTTALLYDUMP 0x97         // matrix, level, count, first destination (2 bytes), count sources (2 bytes each)

// Longest tally dump frame taken (255 tallies), from DLE STX to the checksum.
#define SWP08_DUMP_FRAME (4 + 6 + 2 * 255)

// Largest destination reported in an event; larger ones are not reported.
#define SWP08_MAX_EVENT_DEST 65335
// Largest source reported as itself; larger ones are reported as -1.
#define SWP08_MAX_EVENT_SOURCE 65535

class crtrprotocolswp08 {
 public:
  crtrprotocolswp08(ccallback* pCallback, int iId);
  virtual ~crtrprotocolswp08();

  // Receiving. Decodes one block; events are emitted during the call, on the
  // caller's thread. Returns 0.
  int DecodeDataPW(const unsigned char* pData, int iDataLen);
  // Stores the mode and emits CRTRPROTOCOL_PROTOCOLMODE when it changes;
  // returns the mode now held.
  int SetProtocolMode(int mode);
  int GetProtocolMode();
  // Forgets the frame being received.
  void ResetBuffer();

  // Sending. Numbers are the router's, counted from 1; the frame carries the
  // number minus 1. Each returns the owner's Callback result for the frame,
  // or 0 without sending when there is no owner.
  int GetExtDestination(int iDestination);
  int SetExtDestination(int iDestination, int iSource);
  int GetDestination(int iDestination);
  int SetDestination(int iDestination, int iSource);
  int SendAliveMsg();
  // Extended tally dump request for the driver's matrix and level: the
  // router answers with tally dump messages, reported as one tally each.
  int GetExtTallyDump();

  // Number helpers (0-based numbers as carried in the frames). Normal form:
  // a multiplier byte whose high nibble extends the destination and low
  // nibble the source, each by steps of 128. Extended form: two bytes.
  static int MakeDestination(unsigned char mult, unsigned char b) { return (mult >> 4) * 128 + b; }
  static int MakeSource(unsigned char mult, unsigned char b) { return (mult & 0x0F) * 128 + b; }
  static int MakeExtDestination(unsigned char h, unsigned char l) { return h * 256 + l; }
  static int MakeExtSource(unsigned char h, unsigned char l) { return h * 256 + l; }
  // Two's complement of the 8-bit sum of the bytes.
  static unsigned char GetCheckSum(const unsigned char* data, int length);

  // Event emitters: apply the number bounds, then report to the owner.
  void ProcessTally(int dest, int sce);
  void ProcessConnect(int dest, int sce);
  void ProcessInterrogate(int dest);
  void ProcessExtInterrogate(int dest);

  // The codec's own trace output on the debug-string channel; both return at
  // once, before any formatting, while nobody listens.
  void ODS(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  void ODH(const unsigned char* data, unsigned int length);

  ccallback* pCallback;       // owner; null drops every event
  int iId;                    // passed as iId in the receive events
  int iProtocolMode;          // 0 normal, 1 extended: the form of the last frame decoded
  unsigned char acRevData[32];  // the frame being received, from its DLE STX on
  int iRevDataPtr;            // bytes held in acRevData (next write position)
  int iExpMsgLen;             // byte count expected for the frame's command, 0 until known
  // A tally dump frame is longer than acRevData: from its fourth byte on it
  // is collected here (iRevDataPtr counts on), the first three stay above.
  unsigned char acDumpData[SWP08_DUMP_FRAME];

 private:
  void Emit(int iMsg, int wParam, int wParam2);
  // Builds, stuffs and hands over one message (data bytes from the command
  // on); returns the owner's result.
  int SendFrame(const unsigned char* pMsg, int iMsgLen, bool bSet, bool bLengthInTrace);
  // Handles one received byte that is not framing (step of the receive
  // machine); bInFrame is the caller's in-frame flag.
  void ReceiveByte(unsigned char b, int i, bool& bInFrame, bool bTrace);
  void Dispatch(bool bTrace);
  void ReceiveDumpByte(unsigned char b, bool& bInFrame);
  void DispatchDump();
};

#endif
