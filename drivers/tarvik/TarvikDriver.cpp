/*
** Start-up, shutdown, event dispatch, the slot table and its scheduling, the
** diagnostics list, counters, and the diagnostics and logging modes.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

TarvikDriver::TarvikDriver(TarvikView* pView) : pView(pView) {}
TarvikDriver::~TarvikDriver() {}

bool TarvikDriver::Initialise(int argc, char** argv) { return false; }
void TarvikDriver::Closedown() { pView->Exit(0); }
int TarvikDriver::Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) { return 0; }
void TarvikDriver::Tick(int iTimerId) {}
void TarvikDriver::TimerCall() {}
void TarvikDriver::FlushSlots() {}
void TarvikDriver::SlotRequest(int slot, char* text) {}
void TarvikDriver::RateLimitedWrite(int slot, int value) {}
void TarvikDriver::RateLimitedWrite(int slot, const char* text, bool bDefer) {}
void TarvikDriver::FormatGain(int value, char* text, int size) { snprintf(text, size, "%d,%.1f", value, value / 10.0 - 90); }
void TarvikDriver::AddListBoxString(const char* format, ...) {}
void TarvikDriver::DebugLine(const char* format, ...) {}
void TarvikDriver::AddListBoxText(const char* text) {}
void TarvikDriver::UpdateDialogCounters() {}
void TarvikDriver::ClearCounts() {}
void TarvikDriver::SetDebugMode(int mode) {}
void TarvikDriver::SetLoggingMode(int mode) {}
