/*
** Active/standby answers to the infodriver and the window title.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

void TarvikDriver::SetTxRxMode(int _iTxRxMode) {}
int TarvikDriver::RequestGoRxOnly() { return 0; }
int TarvikDriver::RequestGoTxRx() { return 0; }
int TarvikDriver::InquireGoTxRx() { return 0; }
int TarvikDriver::DeviceIdInUse() { return 0; }
