/*
** TarvikSlotTable: the busy slots and their hold-off. Output gains (value
** slots 2300 to 2899) and equaliser texts (text slots 3001 to 3255) can
** change many times a second while a fader moves; each such slot is
** published at once, then held off for the hold-off time, and the last text
** written meanwhile is published when the hold-off ends (or on the next tick
** when it was written deferred). So a burst costs at most two publications
** per hold-off and the last value always arrives. Every other slot is
** published at once.
**
** The table counts its own ticks: Tick is one tick of the poll timer (the
** flush), PassTicks lets ticks go by that the caller knows have nothing to
** do (TicksUntilDue says how many that may be).
**
** It also keeps what the driver last published in every slot. An
** infodriver that starts afresh holds none of the driver's texts, so once
** the link has registered with a new one the whole table is published there
** again (RepublishAll). Whether the infodriver is still the known one is
** checked about once a second, on the table's own tick clock (HostCheckDue).
*/
#ifndef TARVIK_TARVIKSLOTTABLE_H
#define TARVIK_TARVIKSLOTTABLE_H

#include <string>
#include <vector>

#include "TarvikParts.h"

class TarvikSlotTable {
 public:
  explicit TarvikSlotTable(TarvikPublisher& publisher) : publisher_(publisher) {}

  // The hold-off, in ticks.
  void SetHoldOff(int ticks) { holdOff_ = ticks; }
  // A value slot's new value, published as "%d,%.1f" (FormatGain).
  void Write(int slot, int value);
  // A text slot's new text; bDefer asks for the flag only (published on a
  // coming tick, not now).
  void Write(int slot, const char* text, bool bDefer);
  // One tick: slots whose hold-off has run out and that wait are published.
  void Tick();
  // n ticks went by with nothing due.
  void PassTicks(int n) { now_ += n; }
  // How many coming ticks have nothing to publish (a large number when
  // nothing waits).
  int TicksUntilDue() const;
  // Whether the slot's newest text waits for its hold-off.
  bool Waiting(int slot) const;

  // What the slot now holds as published (every publication passes here).
  void Remember(int slot, const char* text);
  const std::string& Published(int slot) const;
  // Publishes every remembered text that is not empty once more, in slot
  // order, for an infodriver that holds none of them; how many there were.
  int RepublishAll();
  // Whether the infodriver check is due on this tick, and that it was made.
  bool HostCheckDue() const { return now_ >= nextHostCheck_; }
  void HostChecked() { nextHostCheck_ = now_ + kHostCheckTicks; }
  // About a second of 50 ms ticks between infodriver checks.
  static const int kHostCheckTicks = 20;

  // The value slots' text: value and value / 10 - 90 dB.
  static void FormatGain(int value, char* text, int size);

 private:
  static bool Held(int slot);
  int Index(int slot) const;

  TarvikPublisher& publisher_;
  int holdOff_ = 0;
  long long now_ = 0;  // ticks counted so far
  // Per held slot (index from Index): the newest text or value, whether it
  // waits, and the tick its hold-off ends on.
  char szSlotContent[TARVIK_TEXT_SLOTS][TARVIK_SLOT_TEXT] = {};
  int iSlotContent[TARVIK_VALUE_SLOTS] = {};
  bool iSlotUpdateFlag[TARVIK_HELD_SLOTS] = {};
  long long holdUntil_[TARVIK_HELD_SLOTS] = {};
  int waiting_ = 0;  // slots whose flag is set
  long long nextHostCheck_ = 0;  // the tick the next infodriver check is due on
  // The published texts by slot number (entry 0 unused).
  std::vector<std::string> published_ = std::vector<std::string>(TARVIK_SLOTS + 1);
};

#endif
