/*
** TarvikSalvo: the cue salvo that slot 1000 starts (channel 999): every
** clean-feed bus gets the salvo's cues, one bus per tick of timer 2, cue 1
** then cue 2 (mode 1: cue 1 on; mode 2: cue 2 on; mode 3: both off). The
** salvo ends after the last bus; its mode stays as it was set.
*/
#ifndef TARVIK_TARVIKSALVO_H
#define TARVIK_TARVIKSALVO_H

#include "TarvikParts.h"

struct TarvikSettings;

class TarvikSalvo {
 public:
  TarvikSalvo(const TarvikSettings& settings, TarvikEncoder& encoder) : settings_(settings), encoder_(encoder) {}

  // Starts a salvo in cue mode 1 to 3, from bus 1.
  void Start(int mode);
  // A salvo is set and has a step to make (timer 2's ticks count only then).
  bool MayStep() const { return iCueSet >= 1 && iCueSet <= 3 && iCueCounter > 0; }
  // One tick of timer 2: a step when one may be made (TimerSetCueAll), then
  // EndAfterLastBus.
  void Tick();
  // One step: the cues of bus iCueCounter, then the next bus.
  void TimerSetCueAll();
  // The salvo ends once it has passed the last bus.
  void EndAfterLastBus();
  // The cue mode (kept after the salvo ends) and the next bus (0: none).
  int Mode() const { return iCueSet; }
  int NextBus() const { return iCueCounter; }

 private:
  const TarvikSettings& settings_;
  TarvikEncoder& encoder_;
  int iCueSet = 0;      // the salvo's cue mode, 0 none
  int iCueCounter = 0;  // the next bus, 0 none
};

#endif
