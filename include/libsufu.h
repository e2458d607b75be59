/*
** Small functions on top of the configuration layer: this computer's
** workstation number from the local configuration database, and short
** numbered texts passed between programs through the shared profile file
** "QBSYSMSG.INI" (section "IAC", key "MESSAGE_%04d").
*/
#ifndef TARVIK_LIBSUFU_H
#define TARVIK_LIBSUFU_H

#include "libcallback.h"

#define CSUFU_MESSAGE_SIZE 128

class csufu : public ccallback {
 public:
  csufu();
  ~csufu() override;
  // Parameter "Id" of section "Workstation" of table "LOC" in "local.sql" of
  // the installation's database folder; 0 when missing or unreadable.
  int GetWorkstationId();
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;
};

// Stores text as message number.
void SendIACMessage(unsigned short number, const char* text);
// Reads message number into text (CSUFU_MESSAGE_SIZE bytes: at most 127
// characters); "NONE" when it was never sent.
void ReceiveIACMessage(unsigned short number, char* text);
int GetWorkstationId();

#endif
