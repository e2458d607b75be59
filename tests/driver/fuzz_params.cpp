// The texts the parameter bridge reads from outside: slot request texts
// from the control system (any command slot) and report texts from the
// decoder (any length and bytes). With no infodriver and no encoder behind
// the driver, every path of reading, storing and formatting runs; nothing
// may read or write out of bounds or overflow.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "TarvikDriver.h"

namespace {

struct NullView : TarvikView {
  void AddListLine(const char*) override {}
  void SetGridCell(int, int, int, const char*) override {}
  void SetGridCellColour(int, int, int, unsigned char, unsigned char, unsigned char, unsigned char) override {}
  void SetTitle(const char*) override {}
  void SetStatusText(const char*) override {}
  void ShowCounters(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) override {}
  void ShowModes(bool, bool, bool) override {}
  bool ClaimInstance(const char*) override { return true; }
  void ShowMessage(const char*, const char*, int) override {}
  void CloseWindow() override {}
  void Exit(int) override {}
};

TarvikDriver* Driver() {
  static NullView view;
  static TarvikDriver* d = [] {
    TarvikDriver* t = new TarvikDriver(&view);
    t->settings.iMaxLinputs = 255;
    t->settings.iMaxLoutputs = 255;
    t->settings.iMaxPoutputs = 255;
    t->settings.iMaxChannels = 48;
    t->settings.iMaxCleanFeedBus = 48;
    t->settings.iMaxUserParameter = 255;
    t->settings.iRevertiveDelay = 2;
    // Bus maps as an operator may write them, the odd ones included.
    const int maps[] = {0, 1, 3, 48, 49, -1, 2147483647, -2147483647 - 1};
    for (int ch = 1; ch <= 255; ch++) t->settings.iCF_BusMapping[ch] = maps[ch % 8];
    return t;
  }();
  return d;
}

const int kCommandSlots[] = {300, 600, 900, 999, 1000, 1261, 1262, 1300, 2300, 2600, 3000, 3300, 3600, 4001};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TarvikDriver* d = Driver();
  uint8_t how = data[0], pick = data[1];
  data += 2;
  size -= 2;
  d->iDebugMode = how & 1;
  d->iEmber_Start = (how & 2) ? 2 : 0;

  // The channel hands over at least a 513-byte block and a zero byte.
  std::vector<unsigned char> block(size > 513 ? size + 1 : 514, 0);
  memcpy(block.data(), data, size);

  if (how & 4) {
    int length = (how & 8) ? (int)size : (int)pick - 64;  // the wParam: honest, or any
    d->IngestReport(length, block.data());
  } else {
    int slot = kCommandSlots[pick % (sizeof kCommandSlots / sizeof kCommandSlots[0])];
    d->ParamRequest(slot, reinterpret_cast<const char*>(block.data()));
  }
  if (how & 16) d->FlushSlots();
  return 0;
}
