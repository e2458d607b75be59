/*
** The active/standby answers and the titles (see TarvikPolicy.h).
*/
#include "TarvikPolicy.h"

#include <stdio.h>

#include "TarvikDriver.h"
#include "libinfolink.h"

namespace tarvik {

// The link state only matters under policy 1: e.g. code REQDEVGORXONLY, policy 1, both links up
// gives answer 0 with mode TxRx, while a link down gives answer 1 and RxOnly without a line.
ModeAnswer DecideModeAnswer(int code, int policy, bool both) {
  switch (code) {
    case CINFOLINK_REQDEVGORXONLY:
      if (policy == 1)
        return both ? ModeAnswer{code, 0, kModeTxRx, kLineRxOnlyRefused} : ModeAnswer{code, 1, kModeRxOnly, kLineNone};
      if (policy == 0) return ModeAnswer{code, 1, kModeRxOnly, kLineRxOnlyTaken};
      return ModeAnswer{code, 0, 0, kLineNone};
    case CINFOLINK_REQDEVGOTXRX:
      if (both) return ModeAnswer{code, 1, kModeTxRx, kLineNone};
      // Under policy 1 with a link down, a TxRx request is refused and the driver drops to RxOnly
      // instead.
      return policy == 1 ? ModeAnswer{code, 0, kModeRxOnly, kLineNone} : ModeAnswer{code, 1, kModeTxRx, kLineNone};
    case CINFOLINK_INQGOTXRX:
      // An inquiry never changes the mode (0); it says no only under policy 1 with a link down.
      return ModeAnswer{code, both || policy != 1 ? 1 : 0, 0, kLineInquiry};
    default:
      return ModeAnswer{code, 0, 0, kLineNone};
  }
}

// Only an inquiry writes buf; the other lines are constant strings and kLineNone gives null.
const char* ModeAnswerLine(const ModeAnswer& a, char* buf, size_t size) {
  switch (a.iLine) {
    case kLineRxOnlyRefused:
      return "CINFOLINK_REQDEVGORXONLY  return 0";
    case kLineRxOnlyTaken:
      return "CINFOLINK_REQDEVGORXONLY  go RxOnly return 1";
    case kLineInquiry:
      snprintf(buf, size, "CINFOLINK_INQGOTXRX result=%d", a.iAnswer);
      return buf;
    default:
      return nullptr;
  }
}

void ModeTitle(char* buf, size_t size, int workstation, int device, bool routerOk, bool emberOk, int mode) {
  // Any other mode, such as kModeNotSet, shows "-- --".
  const char* text = mode == kModeTxRx ? "TxRx" : mode == kModeRxOnly ? "RxOnly" : "-- --";
  snprintf(buf, size, "%s : V%s : WS %03d : DEV %03d : Probel %s Ember %s: %s", TARVIK_NAME, TARVIK_VERSION,
           workstation, device, routerOk ? "OK" : "FAIL", emberOk ? "OK" : "FAIL", text);
}

void StartUpTitle(char* buf, size_t size, const char* system, int workstation, int device) {
  snprintf(buf, size, "%s : V%s : %s : WS %03d : ID %03d  --/--", TARVIK_NAME, TARVIK_VERSION, system, workstation,
           device);
}

}  // namespace tarvik
