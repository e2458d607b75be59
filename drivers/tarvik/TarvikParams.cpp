/*
** Console parameter requests: the command slots and the request texts they
** send to the encoder companion.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"
#include "libcopydata.h"

bool TarvikDriver::IsCommandSlot(int slot) {
  switch (slot) {
    case 300: case 600: case 900: case 999: case 1000: case 1261: case 1262:
    case 1300: case 2300: case 2600: case 3000: case 3300: case 3600: case 4001:
      return true;
  }
  return false;
}
void TarvikDriver::ParamRequest(int slot, const char* text) {}
void TarvikDriver::SendEncoderRequest(const char* text) {
  if (!pCopydataEncode) return;  // before link 2 exists: nowhere to send
  pCopydataEncode->CDSendPointerMessage(hWndEmberEncode, EMBER_MSG_ENCODE, 69, (unsigned char*)text);
}
