/*
** TarvikConsoleState: the console's state as its reports tell it, shown in
** the window's grids and published in the state slots.
**
** Everything the console says on link 2 reaches the decoder companion,
** which sends one report text per parameter value: a line end, the Ember
** path of five numbers and the value ("\n4,1,12,19,3,1": channel 12 on
** air). The parameter table says which parameter a path is; its value is
** stored, shown in its grid and published in its state slot, the busy ones
** (gains and equalisers) through the slot table's hold-off, so a fader
** burst costs at most two publications per hold-off. While the start-up
** poll runs, a group of values is published when its last member arrives,
** so the slots never show a half-polled group.
*/
#ifndef TARVIK_TARVIKCONSOLESTATE_H
#define TARVIK_TARVIKCONSOLESTATE_H

#include "TarvikParts.h"

struct TarvikSettings;
class TarvikSlotTable;
namespace tarvik {
struct ParamRow;
}

class TarvikConsoleState {
 public:
  TarvikConsoleState(const TarvikSettings& settings, TarvikOut& out, TarvikSlotTable& slots);

  // One report text from the decoder (message 3178) of length characters;
  // polled: the start-up poll of this connection is complete.
  void Report(int length, const unsigned char* text, bool polled);

  // The equaliser's label tables: band frequency and Q by index ("" beyond
  // the table).
  const char* FrequencyLabel(int index) const;
  const char* QLabel(int index) const;
  // Equaliser parameter k (1 to 13) of channel ch as last reported.
  int EqualiserValue(int ch, int k) const { return ArrEqualiser[ch & 255][(k - 1) & 15]; }

 private:
  struct Value;
  void Switch(const tarvik::ParamRow& row, int ch, int v, bool polled);
  void UserFunction(const tarvik::ParamRow& row, int ch, int v, bool polled);
  void UserParameter(const tarvik::ParamRow& row, int n, int v, bool polled);
  void Equaliser(int ch, int k, int v, bool polled);
  void Pan(const tarvik::ParamRow& row, int ch, int v);
  void Gain(const tarvik::ParamRow& row, int n, int v);
  void Bus(const tarvik::ParamRow& row, int bus, int v);
  void SetCellNumber(int grid, int row, int col, int value);
  void SetCellColour(int grid, int row, int col, int v, const tarvik::ParamRow& param);

  const TarvikSettings& settings_;
  TarvikOut& out_;
  TarvikSlotTable& slots_;

  // Per input channel (index 1 to 255).
  int iChannelOpen[256] = {};
  int iChannelOnMaster[256] = {};
  int iChannelOnAir[256] = {};
  int iPanState[256] = {};
  int iPanValue[256] = {};
  int iCue1[256] = {};
  int iCue2[256] = {};
  int iCF[256] = {};
  int iSilence[256] = {};
  int iTB_Inhib[256] = {};
  int iCueLock[256] = {};
  int ArrEqualiser[256][24] = {};
  int ArrUsrFunction[256][4] = {};
  int ArrUsrParameter[256][4] = {};
  // The equaliser's labels (filled at start-up).
  char szArrFreqTable[140][24] = {};
  char szArrQTable[30][24] = {};
};

#endif
