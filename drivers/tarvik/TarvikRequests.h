/*
** TarvikRequests: the command slots. The control system changes a console
** parameter by writing a short text into a command slot ("12,3,1" into slot
** 300: user function 3 of channel 12 on). The dispatch has already replaced
** every space by "~", so a label travels as one word. Each request is
** checked against the console's sizes and becomes one or two request texts
** ("4,1,12,16,2,1"), made from the parameter table, for the encoder, which
** codes them as Ember frames for the console. Nothing waits for the
** console: it reports the new value, and the ingestion publishes it in the
** matching state slot. A request whose numbers are missing, do not fit in
** an int, or are out of range does nothing.
*/
#ifndef TARVIK_TARVIKREQUESTS_H
#define TARVIK_TARVIKREQUESTS_H

#include "TarvikParts.h"

struct TarvikSettings;
class TarvikSalvo;

class TarvikRequests {
 public:
  TarvikRequests(const TarvikSettings& settings, TarvikOut& out, TarvikEncoder& encoder, TarvikSalvo& salvo)
      : settings_(settings), out_(out), encoder_(encoder), salvo_(salvo) {}

  // The command slots: 300, 600, 900, 999, 1000, 1261, 1262, 1300, 2300,
  // 2600, 3000, 3300, 3600, 4001.
  static bool IsCommandSlot(int slot);
  // A request on a command slot. One that sends nothing to the encoder and
  // starts no salvo is counted as refused.
  void Request(int slot, const char* text);
  // Requests refused so far.
  unsigned long long Refused() const { return ullRefused; }

 private:
  // Cue, silence and talkback of clean-feed bus number bus in mode m (1 cue
  // 1, 2 cue 2, 3 both cues off, 4 silence, 5 talkback inhibit) with value
  // v: what slots 999 and 1000 send. The bus is wide: it comes from the bus
  // map of the profile, whatever number an operator wrote there.
  void BusRequest(long long bus, int m, int v);
  void Send(const char* text) {
    encoder_.SendRequest(text);
    uiActed++;
  }
  // The request's body; Request counts what it did.
  void Take(int slot, const char* text);

  const TarvikSettings& settings_;
  TarvikOut& out_;
  TarvikEncoder& encoder_;
  TarvikSalvo& salvo_;
  unsigned int uiActed = 0;  // request texts sent and salvos started
  unsigned long long ullRefused = 0;
};

#endif
