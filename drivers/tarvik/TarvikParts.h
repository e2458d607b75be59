/*
** What the parts of the driver share: the slot numbers and message numbers
** the system fixes, the window's six traffic counters, and the narrow ways
** a part reaches outside itself (TarvikPublisher to publish a slot,
** TarvikOut for list lines, the title and the grids). The driver
** (TarvikDriver) implements both and hands them to its parts.
*/
#ifndef TARVIK_TARVIKPARTS_H
#define TARVIK_TARVIKPARTS_H

#include <stdarg.h>

#include "libdebug.h"

class TarvikView;
class TarvikTap;

// The program's name in every text, and its version.
#define TARVIK_NAME "Tarvik"
#define TARVIK_VERSION "1.0.39.2"

// Slots (1 to 4096), at most 255 characters each.
#define TARVIK_SLOTS 4096
#define TARVIK_SLOT_TEXT 256

// Slots with a fixed meaning.
#define TARVIK_SLOT_ROUTER_STATE 4093
#define TARVIK_SLOT_EMBER_STATE 4094
#define TARVIK_SLOT_ECHO_IN 4095
#define TARVIK_SLOT_ECHO_OUT 4096
#define TARVIK_SLOT_ROUTING_BASE 2000

// The held slots (TarvikSlotTable): value slots and text slots.
#define TARVIK_VALUE_FIRST 2300
#define TARVIK_VALUE_LAST 2899
#define TARVIK_TEXT_FIRST 3001
#define TARVIK_TEXT_LAST 3255
#define TARVIK_VALUE_SLOTS (TARVIK_VALUE_LAST - TARVIK_VALUE_FIRST + 1)
#define TARVIK_TEXT_SLOTS (TARVIK_TEXT_LAST - TARVIK_TEXT_FIRST + 1)
#define TARVIK_HELD_SLOTS (TARVIK_VALUE_SLOTS + TARVIK_TEXT_SLOTS)

// Channel messages of the codec companion.
#define EMBER_MSG_ENCODE 3175
#define EMBER_MSG_DECODE 3176
#define EMBER_MSG_ENCODED 3177
#define EMBER_MSG_DECODED 3178

// Ids the driver gives its components.
#define TARVIK_LINK_ROUTER 1
#define TARVIK_LINK_EMBER 2
#define TARVIK_TIMER_POLL 1
#define TARVIK_TIMER_SALVO 2

// The window's traffic counters: "P" (the router link), "E" (the Ember
// link) and "Device" (the infodriver side), each sent and received.
struct TarvikCounters {
  unsigned int uiNetTx = 0;
  unsigned int uiNetRx = 0;
  unsigned int uiNetTx2 = 0;
  unsigned int uiNetRx2 = 0;
  unsigned int uiComTx = 0;
  unsigned int uiComRx = 0;
};

// Publishes a slot's text when the infodriver holds another one; 1 when it
// was published.
class TarvikPublisher {
 public:
  virtual ~TarvikPublisher() {}
  virtual int Publish(int slot, const char* text) = 0;
};

// What else a part may do outside itself.
class TarvikOut : public TarvikPublisher {
 public:
  // A list line, listed whatever the diagnostics switch says.
  virtual void List(const char* text) = 0;
  // Whether diagnostics are on: debug lines are listed only then.
  virtual bool Diagnostics() const = 0;
  // A link's state changed: the title is rebuilt (the mode kept).
  virtual void LinksChanged() = 0;
  // The traffic counters are shown (once per router poll cycle).
  virtual void CountersChanged() = 0;
  // The window, for grid cells and message boxes.
  virtual TarvikView& View() = 0;
  // The tap that watches (null: none).
  virtual TarvikTap* Tap() = 0;
};

// Where request texts go: the encoder companion (message 3175), which codes
// each as an Ember frame for the console.
class TarvikEncoder {
 public:
  virtual ~TarvikEncoder() {}
  // One request text ("4,1,12,16,2,1"); nowhere while no encoder is known.
  virtual void SendRequest(const char* text) = 0;
  // The window numbers a raw request lists: the channel's own and the
  // encoder's.
  virtual void Windows(int* own, int* encoder) const = 0;
};

// The console link's check, made at the router's supervision points
// (cycle: the router cycle's counter).
class TarvikLinkCheck {
 public:
  virtual ~TarvikLinkCheck() {}
  virtual void LinkCheck(int cycle) = 0;
};

// Wall-clock Unix milliseconds (when a link last received).
unsigned long long TarvikWallClockMs();

// One formatted list line (at most 1023 bytes; the format is the caller's
// own); the same from variadic arguments, and one listed only while
// diagnostics are on.
void VListLine(TarvikOut& out, const char* format, va_list args);
void ListLine(TarvikOut& out, const char* format, ...) TARVIK_PRINTF(2, 3);
void DebugLine(TarvikOut& out, const char* format, ...) TARVIK_PRINTF(2, 3);
// A line about a link: listed always when it tells a change of the link
// (up, down and why, reconnecting), only in diagnostics mode when it
// repeats what the list already says (another refused attempt of a link
// that stays down).
void LinkLine(TarvikOut& out, bool change, const char* format, ...) TARVIK_PRINTF(3, 4);

#endif
