/*
** The cue salvo (see TarvikSalvo.h).
*/
#include "TarvikSalvo.h"

#include "TarvikParamTable.h"
#include "TarvikSettings.h"

using tarvik::ParamKind;

// The mode is not checked here: a mode outside 1 to 3 leaves MayStep false, so later ticks send
// nothing.
void TarvikSalvo::Start(int mode) {
  iCueSet = mode;
  iCueCounter = 1;
}

void TarvikSalvo::Tick() {
  if (!MayStep()) return;
  // A step sends one bus's cues and moves the counter on, and EndAfterLastBus then clears it once
  // past the last bus: with 16 buses, the tick that sends bus 16 also ends the salvo.
  TimerSetCueAll();
  EndAfterLastBus();
}

void TarvikSalvo::EndAfterLastBus() {
  if (iCueCounter > settings_.iMaxCleanFeedBus) iCueCounter = 0;
}

void TarvikSalvo::TimerSetCueAll() {
  int b = iCueCounter;
  if (b > settings_.iMaxCleanFeedBus) {
    iCueCounter = 0;
    return;
  }
  if (b <= 0) return;
  int cue1, cue2;
  switch (iCueSet) {
    case 1: cue1 = 1; cue2 = 0; break;
    case 2: cue1 = 0; cue2 = 1; break;
    case 3: cue1 = 0; cue2 = 0; break;
    default: return;  // no salvo in this mode
  }
  char text[64];
  encoder_.SendRequest(tarvik::RequestText(text, sizeof text, tarvik::Row(ParamKind::BusState, tarvik::kCue1), b, 0, cue1));
  encoder_.SendRequest(tarvik::RequestText(text, sizeof text, tarvik::Row(ParamKind::BusState, tarvik::kCue2), b, 0, cue2));
  iCueCounter = b + 1;
}
