/*
** The router crosspoint bridge: routing slots 2001 onwards and the router's
** SW-P-08 service on TCP link 1, its polling and supervision, slot 4093.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

void TarvikDriver::CreateRouterLink() {}
int TarvikDriver::RouterLinkEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) { return 0; }
int TarvikDriver::RouterCodecEvent(int iMsg, int wParam, int wParam2, unsigned char* lParam) { return 0; }
void TarvikDriver::RoutingRequest(int d, const char* text) {}
void TarvikDriver::Tally(int cd, int cs) {}
void TarvikDriver::TimerPollProbel() {}
