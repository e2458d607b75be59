/*
** TCP link 2 (Ember), the two channels to the codec companions, finding or
** starting the companions, the link check, slot 4094.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

bool TarvikDriver::CreateEmberLink() { return true; }
int TarvikDriver::EmberLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) { return 0; }
int TarvikDriver::EmberChannelMessage(int msg, int wParam2, unsigned char* lParam) { return 0; }
void TarvikDriver::EmberLinkCheck(int c) {}
void TarvikDriver::CloseCompanions() {}
