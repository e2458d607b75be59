/*
** The driver's side of the active/standby answers and the title: the
** answers and the title text come from TarvikPolicy; here the mode is kept
** and the title shown.
*/
#include <stdio.h>

#include "TarvikDriver.h"
#include "TarvikPolicy.h"
#include "libinfolink.h"

void TarvikDriver::SetTxRxMode(int _iTxRxMode) {
  // 9 keeps the mode: the title is only rebuilt (a link changed).
  bool router = router_.Up();
  bool ember = console_.Alive();
  if (_iTxRxMode != 9) iTxRxMode = _iTxRxMode;
  char title[256];
  tarvik::ModeTitle(title, sizeof title, settings.iWorkstation, settings.iDevice, router, ember, iTxRxMode);
  DebugLine("SetTxRxMode Probel=%s Ember=%s", router ? "OK" : "FAIL", ember ? "OK" : "FAIL");
  pView->SetTitle(title);
  status_.Shown(iTxRxMode, title);
}

TarvikDriver::ModeAnswer TarvikDriver::DecideAnswer(int code) const {
  return tarvik::DecideModeAnswer(code, settings.iGoRxOnlyOnCommsFail, router_.Up() && console_.Connected());
}

int TarvikDriver::ApplyAnswer(const ModeAnswer& a) {
  if (a.iMode) SetTxRxMode(a.iMode);
  char buf[64];
  const char* line = tarvik::ModeAnswerLine(a, buf, sizeof buf);
  if (line) DebugLine("%s", line);
  return a.iAnswer;
}

int TarvikDriver::RequestGoRxOnly() { return ApplyAnswer(DecideAnswer(CINFOLINK_REQDEVGORXONLY)); }
int TarvikDriver::RequestGoTxRx() { return ApplyAnswer(DecideAnswer(CINFOLINK_REQDEVGOTXRX)); }
int TarvikDriver::InquireGoTxRx() { return ApplyAnswer(DecideAnswer(CINFOLINK_INQGOTXRX)); }

int TarvikDriver::DeviceIdInUse() {
  DebugLine("CINFOLINK_DEVICEIDINUSE  go RxOnly");
  SetTxRxMode(tarvik::kModeRxOnly);
  return 0;
}
