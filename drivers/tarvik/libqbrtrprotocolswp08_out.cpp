/*
** crtrprotocolswp08, sending: crosspoint interrogate and connect in normal
** and extended form, framed with byte count, checksum and DLE doubling, each
** handed to the owner as one CRTRPROTOCOL_SEND event.
**
** The operations keep nothing between calls and touch no receive state, so
** the owner may call them from any thread.
*/
#include "libqbrtrprotocolswp08.h"

#include <string.h>

namespace {

// Numbers are given counted from 1 and carried counted from 0. DIV truncates
// towards zero and only the low byte of each field is sent, so a 0 (carried
// as -1) goes out as 00 FF in extended form; numbers outside a form's range
// are sent without complaint. The arithmetic is wide so that no argument can
// overflow.
inline long long Carried(int iNumber) { return (long long)iNumber - 1; }
inline unsigned char ExtHigh(long long n) { return (unsigned char)(n / 256); }
inline unsigned char ExtLow(long long n) { return (unsigned char)(n % 256); }
inline unsigned char Low7(long long n) { return (unsigned char)(n % 128); }
// Normal form: the destination's steps of 128 in the high nibble, the
// source's in the low one.
inline unsigned char Multiplier(long long d, long long s) { return (unsigned char)(((d / 128) * 16) | (s / 128)); }

// Matrix/level byte of the normal form (matrix 1, level 0 in its nibbles),
// and matrix and level bytes of the extended form.
const unsigned char kNormalMatrixLevel = 0x10;
const unsigned char kExtMatrix = 0x01;
const unsigned char kExtLevel = 0x00;

}  // namespace

unsigned char crtrprotocolswp08::GetCheckSum(const unsigned char* data, int length) {
  unsigned int sum = 0;
  for (int i = 0; data && i < length; i++) sum += data[i];
  return (unsigned char)(0u - sum);
}

int crtrprotocolswp08::GetExtDestination(int iDestination) {
  ODS("get ext-destination");
  long long d = Carried(iDestination);
  const unsigned char msg[] = {SWP08_EXTINTERROGATE, kExtMatrix, kExtLevel, ExtHigh(d), ExtLow(d)};
  return SendFrame(msg, (int)sizeof msg, false, false);
}

int crtrprotocolswp08::SetExtDestination(int iDestination, int iSource) {
  ODS("set destination");
  long long d = Carried(iDestination), s = Carried(iSource);
  const unsigned char msg[] = {SWP08_EXTCONNECT, kExtMatrix, kExtLevel, ExtHigh(d), ExtLow(d), ExtHigh(s), ExtLow(s)};
  return SendFrame(msg, (int)sizeof msg, true, false);
}

int crtrprotocolswp08::GetExtTallyDump() {
  ODS("get ext-tally dump");
  const unsigned char msg[] = {SWP08_EXTTALLYDUMPREQUEST, kExtMatrix, kExtLevel};
  return SendFrame(msg, (int)sizeof msg, false, false);
}

int crtrprotocolswp08::GetDestination(int iDestination) {
  ODS("get ext-destination");
  long long d = Carried(iDestination);
  const unsigned char msg[] = {SWP08_INTERROGATE, kNormalMatrixLevel, Multiplier(d, 0), Low7(d)};
  return SendFrame(msg, (int)sizeof msg, false, false);
}

int crtrprotocolswp08::SetDestination(int iDestination, int iSource) {
  ODS("set destination");
  long long d = Carried(iDestination), s = Carried(iSource);
  const unsigned char msg[] = {SWP08_CONNECT, kNormalMatrixLevel, Multiplier(d, s), Low7(d), Low7(s)};
  return SendFrame(msg, (int)sizeof msg, true, true);
}

int crtrprotocolswp08::SendAliveMsg() {
  // A fixed frame without byte count or checksum.
  unsigned char frame[] = {SWP08_DLE, SWP08_STX, SWP08_ALIVE, 0x01, 0x00, SWP08_DLE, SWP08_ETX};
  if (!pCallback) return 0;
  return pCallback->Callback(0, CRTRPROTOCOL_SEND, (int)sizeof frame, 0, 0, frame);
}

int crtrprotocolswp08::SendFrame(const unsigned char* pMsg, int iMsgLen, bool bSet, bool bLengthInTrace) {
  unsigned char pData[32];      // the frame before stuffing
  unsigned char pData_DLE[32];  // the frame on the wire
  // DLE STX, the message, byte count, checksum, DLE ETX; stuffed, at most
  // every byte between start and end doubled.
  if (iMsgLen < 1 || 2 + 2 * (iMsgLen + 2) + 2 > (int)sizeof pData_DLE) return 0;

  int iLen = 0;
  pData[iLen++] = SWP08_DLE;
  pData[iLen++] = SWP08_STX;
  memcpy(pData + iLen, pMsg, (size_t)iMsgLen);
  iLen += iMsgLen;
  pData[iLen++] = (unsigned char)iMsgLen;
  pData[iLen] = GetCheckSum(pData + 2, iMsgLen + 1);
  iLen++;
  pData[iLen++] = SWP08_DLE;
  pData[iLen++] = SWP08_ETX;

  int iWire = 0;
  pData_DLE[iWire++] = SWP08_DLE;
  pData_DLE[iWire++] = SWP08_STX;
  for (int i = 2; i < iLen - 2; i++) {
    pData_DLE[iWire++] = pData[i];
    if (pData[i] == SWP08_DLE) pData_DLE[iWire++] = SWP08_DLE;
  }
  pData_DLE[iWire++] = SWP08_DLE;
  pData_DLE[iWire++] = SWP08_ETX;

  if (!pCallback) return 0;
  // The send event carries 0 as its id, whatever id the owner gave.
  int iResult = pCallback->Callback(0, CRTRPROTOCOL_SEND, iWire, 0, 0, pData_DLE);
  if (bLengthInTrace)
    ODS("set destination pCallback iResult=%d length=%d", iResult, iWire);
  else
    ODS("set destination pCallback iResult=%d", iResult);
  if (bSet) {
    ODH(pData, (unsigned int)iLen);
    ODH(pData_DLE, (unsigned int)iWire);
  }
  return iResult;
}
