/*
** The Ember start-up poll, the keep-alive frame and the cue salvo.
** (Placeholder bodies until this concern is built.)
*/
#include <stdio.h>

#include "TarvikDriver.h"

void TarvikDriver::TimerPollEmber() {}
void TarvikDriver::TimerSetCueAll() {}
