/*
** TarvikPolicy: the active/standby answers and the window title, as pure
** functions of the question, the policy and the links' states.
**
** The infodriver decides which of two drivers for one device is active
** (TxRx) and which stands by (RxOnly); it asks each driver to go RxOnly or
** TxRx, or whether it could go TxRx, and the driver answers 1 (yes) or 0
** (no). The answers depend on the policy "GoRxOnlyOnCommsFail" and on
** whether both console links are connected: with policy 1 the driver stands
** by only while a link is down and refuses to become active then; with 0 it
** does as asked; any other policy refuses RxOnly and takes TxRx. What the
** driver does with an answer (the mode it takes, the line it lists) is part
** of the answer, so that an answer given at once can be acted on later
** exactly as given.
*/
#ifndef TARVIK_TARVIKPOLICY_H
#define TARVIK_TARVIKPOLICY_H

#include <stddef.h>

namespace tarvik {

// Transmit/receive modes (the driver's iTxRxMode).
enum { kModeNotSet = 0, kModeRxOnly = 1, kModeTxRx = 2 };

// The debug line that goes with an answer.
enum ModeLine { kLineNone, kLineRxOnlyRefused, kLineRxOnlyTaken, kLineInquiry };

struct ModeAnswer {
  int iCode;    // the question (3843 go RxOnly, 3844 go TxRx, 3845 could you go TxRx)
  int iAnswer;  // 1 yes, 0 no
  int iMode;    // the mode to take (0: keep the mode)
  int iLine;    // ModeLine
};

// The answer to a question, from the policy and whether both links are up.
ModeAnswer DecideModeAnswer(int code, int policy, bool bothLinksUp);

// The debug line of an answer, or null for none ("CINFOLINK_INQGOTXRX
// result=1"); buf holds it.
const char* ModeAnswerLine(const ModeAnswer& a, char* buf, size_t size);

// The window title with both links' states and the mode:
// "Tarvik : V1.0.39.2 : WS 001 : DEV 012 : Probel OK Ember FAIL: TxRx".
void ModeTitle(char* buf, size_t size, int workstation, int device, bool routerOk, bool emberOk, int mode);

// The title at start-up, before any link is known:
// "Tarvik : V1.0.39.2 : <system> : WS 001 : ID 012  --/--".
void StartUpTitle(char* buf, size_t size, const char* system, int workstation, int device);

}  // namespace tarvik

#endif
