/*
** The busy slots and their hold-off (see TarvikSlotTable.h).
*/
#include "TarvikSlotTable.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

void TarvikSlotTable::FormatGain(int value, char* text, int size) {
  // The value is in tenths of a dB from -90: 905 reads "905,0.5" and 0 reads "0,-90.0".
  snprintf(text, size, "%d,%.1f", value, value / 10.0 - 90);
}

bool TarvikSlotTable::Held(int slot) {
  return (slot >= TARVIK_VALUE_FIRST && slot <= TARVIK_VALUE_LAST) ||
         (slot >= TARVIK_TEXT_FIRST && slot <= TARVIK_TEXT_LAST);
}

int TarvikSlotTable::Index(int slot) const {
  // Value slots take indices from 0 and text slots follow them, so one set of hold-off and waiting
  // arrays covers both; the slot must be a held one.
  return slot <= TARVIK_VALUE_LAST ? slot - TARVIK_VALUE_FIRST : TARVIK_VALUE_SLOTS + slot - TARVIK_TEXT_FIRST;
}

bool TarvikSlotTable::Waiting(int slot) const { return Held(slot) && iSlotUpdateFlag[Index(slot)]; }

void TarvikSlotTable::Write(int slot, int value) {
  char text[64];
  FormatGain(value, text, sizeof text);
  if (slot < TARVIK_VALUE_FIRST || slot > TARVIK_VALUE_LAST) {
    // Only the value range is held off; anything else is written at once.
    publisher_.Publish(slot, text);
    return;
  }
  int i = Index(slot);
  iSlotContent[i] = value;
  // Within the hold-off only the latest value is kept and the slot is marked waiting; waiting_
  // counts each marked slot once, and Tick publishes it when the hold-off ends.
  if (now_ < holdUntil_[i]) {
    if (!iSlotUpdateFlag[i]) waiting_++;
    iSlotUpdateFlag[i] = true;
    return;
  }
  // Publishing starts a new hold-off: with holdOff_ 2 at now_ 10 it holds until 12, so a write at
  // 11 waits for the Tick that reaches 12.
  holdUntil_[i] = now_ + holdOff_;
  if (iSlotUpdateFlag[i]) waiting_--;
  iSlotUpdateFlag[i] = false;
  publisher_.Publish(slot, text);
}

void TarvikSlotTable::Write(int slot, const char* text, bool bDefer) {
  if (!text) text = "";
  if (slot < TARVIK_TEXT_FIRST || slot > TARVIK_TEXT_LAST) {
    publisher_.Publish(slot, text);
    return;
  }
  int i = Index(slot);
  char* content = szSlotContent[i - TARVIK_VALUE_SLOTS];
  snprintf(content, TARVIK_SLOT_TEXT, "%s", text);
  // bDefer marks the slot waiting even outside a hold-off, so the text goes out on the next Tick
  // instead of at once.
  if (now_ < holdUntil_[i] || bDefer) {
    if (!iSlotUpdateFlag[i]) waiting_++;
    iSlotUpdateFlag[i] = true;
    return;
  }
  holdUntil_[i] = now_ + holdOff_;
  if (iSlotUpdateFlag[i]) waiting_--;
  iSlotUpdateFlag[i] = false;
  publisher_.Publish(slot, content);
}

void TarvikSlotTable::Tick() {
  now_++;
  if (waiting_ == 0) return;
  // In slot order: the value slots, then the text slots.
  for (int i = 0; i < TARVIK_HELD_SLOTS && waiting_ > 0; i++) {
    // A slot published here starts no new hold-off, and the loop ends once no slot is left
    // waiting.
    if (!iSlotUpdateFlag[i] || now_ < holdUntil_[i]) continue;
    iSlotUpdateFlag[i] = false;
    waiting_--;
    if (i < TARVIK_VALUE_SLOTS) {
      char text[64];
      FormatGain(iSlotContent[i], text, sizeof text);
      publisher_.Publish(TARVIK_VALUE_FIRST + i, text);
    } else {
      publisher_.Publish(TARVIK_TEXT_FIRST + i - TARVIK_VALUE_SLOTS, szSlotContent[i - TARVIK_VALUE_SLOTS]);
    }
  }
}

void TarvikSlotTable::Remember(int slot, const char* text) {
  if (slot < 1 || slot > TARVIK_SLOTS) return;
  // The kept text is cut to TARVIK_SLOT_TEXT - 1 characters; slots outside 1 to TARVIK_SLOTS are
  // ignored, and Published gives an empty text for them.
  published_[slot].assign(text ? text : "", strnlen(text ? text : "", TARVIK_SLOT_TEXT - 1));
}

const std::string& TarvikSlotTable::Published(int slot) const {
  static const std::string kNone;
  return slot < 1 || slot > TARVIK_SLOTS ? kNone : published_[slot];
}

int TarvikSlotTable::RepublishAll() {
  int n = 0;
  for (int slot = 1; slot <= TARVIK_SLOTS; slot++) {
    // Slots never published, or last published empty, are skipped and not counted.
    if (published_[slot].empty()) continue;
    // A copy: publishing remembers the text again.
    std::string text = published_[slot];
    publisher_.Publish(slot, text.c_str());
    n++;
  }
  return n;
}

int TarvikSlotTable::TicksUntilDue() const {
  const int kFar = 1 << 20;
  // The infodriver check is due on the tick that reaches nextHostCheck_.
  long long quiet = nextHostCheck_ - now_ - 1;
  if (quiet < 0) quiet = 0;
  if (waiting_ == 0) return (int)std::min<long long>(quiet, kFar);
  for (int i = 0; i < TARVIK_HELD_SLOTS; i++) {
    if (!iSlotUpdateFlag[i]) continue;
    // Published on the tick that reaches the end of its hold-off.
    long long q = holdUntil_[i] - now_ - 1;
    if (q < 0) q = 0;
    if (q < quiet) quiet = q;
  }
  return (int)quiet;
}
