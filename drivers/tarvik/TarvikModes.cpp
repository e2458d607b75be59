/*
** Active/standby answers to the infodriver and the window title.
**
** The infodriver decides which of two drivers for one device is active
** (TxRx) and which stands by (RxOnly). Our answers depend on whether both
** console links are connected and on the policy "GoRxOnlyOnCommsFail": with
** 1 the driver stands by only while a link is down and refuses to become
** active then. The mode is shown in the title; it changes nothing else.
*/
#include <stdio.h>

#include "TarvikDriver.h"
#include "libinfolink.h"

namespace {

// Debug lines of the answers.
enum { kLineNone, kLineRxOnlyRefused, kLineRxOnlyTaken, kLineInquiry };

}  // namespace

void TarvikDriver::SetTxRxMode(int _iTxRxMode) {
  const char* router = iProbelMode == 1 ? "OK" : "FAIL";
  const char* ember = iEmberMode == 1 && iEmberMsgRxd > 0 ? "OK" : "FAIL";
  if (_iTxRxMode != 9) iTxRxMode = _iTxRxMode;
  const char* mode = iTxRxMode == 2 ? "TxRx" : iTxRxMode == 1 ? "RxOnly" : "-- --";
  char title[256];
  snprintf(title, sizeof title, "%s : V%s : WS %03d : DEV %03d : Probel %s Ember %s: %s", TARVIK_NAME, TARVIK_VERSION,
           iWorkstation, iDevice, router, ember, mode);
  DebugLine("SetTxRxMode Probel=%s Ember=%s", router, ember);
  pView->SetTitle(title);
}

TarvikDriver::ModeAnswer TarvikDriver::DecideAnswer(int code) const {
  bool both = iProbelMode == 1 && iEmberMode == 1;
  int policy = iGoRxOnlyOnCommsFail;
  switch (code) {
    case CINFOLINK_REQDEVGORXONLY:
      if (policy == 1) return both ? ModeAnswer{code, 0, 2, kLineRxOnlyRefused} : ModeAnswer{code, 1, 1, kLineNone};
      if (policy == 0) return ModeAnswer{code, 1, 1, kLineRxOnlyTaken};
      return ModeAnswer{code, 0, 0, kLineNone};
    case CINFOLINK_REQDEVGOTXRX:
      if (both) return ModeAnswer{code, 1, 2, kLineNone};
      return policy == 1 ? ModeAnswer{code, 0, 1, kLineNone} : ModeAnswer{code, 1, 2, kLineNone};
    case CINFOLINK_INQGOTXRX:
      return ModeAnswer{code, both || policy != 1 ? 1 : 0, 0, kLineInquiry};
    default:
      return ModeAnswer{code, 0, 0, kLineNone};
  }
}

int TarvikDriver::ApplyAnswer(const ModeAnswer& a) {
  if (a.iMode) SetTxRxMode(a.iMode);
  switch (a.iLine) {
    case kLineRxOnlyRefused:
      DebugLine("CINFOLINK_REQDEVGORXONLY  return 0");
      break;
    case kLineRxOnlyTaken:
      DebugLine("CINFOLINK_REQDEVGORXONLY  go RxOnly return 1");
      break;
    case kLineInquiry:
      DebugLine("CINFOLINK_INQGOTXRX result=%d", a.iAnswer);
      break;
    default:
      break;
  }
  return a.iAnswer;
}

int TarvikDriver::RequestGoRxOnly() { return ApplyAnswer(DecideAnswer(CINFOLINK_REQDEVGORXONLY)); }
int TarvikDriver::RequestGoTxRx() { return ApplyAnswer(DecideAnswer(CINFOLINK_REQDEVGOTXRX)); }
int TarvikDriver::InquireGoTxRx() { return ApplyAnswer(DecideAnswer(CINFOLINK_INQGOTXRX)); }

int TarvikDriver::DeviceIdInUse() {
  DebugLine("CINFOLINK_DEVICEIDINUSE  go RxOnly");
  SetTxRxMode(1);
  return 0;
}
