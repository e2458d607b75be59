// The headless driver's view: each list line and message box as one line
// of standard output or error, with the UTC time and the device number in
// front; what the window would show kept in memory; the exit code that a
// start-up failure becomes.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "TarvikHeadless.h"

namespace {

TEST(HeadlessLines, TimeDeviceAndTextOnOneLine) {
  struct Case {
    int device;
    long long ms;
    const char* text;
    const char* line;
  } const cases[] = {
      {12, 0, "Ready", "1970-01-01T00:00:00.000Z [012] Ready\n"},
      {999, 1700000000123LL, "x", "2023-11-14T22:13:20.123Z [999] x\n"},
      {1, 1700000000999LL, "", "2023-11-14T22:13:20.999Z [001] \n"},
      // Outside 1 to 999 (a bad number is told before the device is known).
      {0, 5, "Message: bad", "1970-01-01T00:00:00.005Z [---] Message: bad\n"},
      {1000, 5, "a", "1970-01-01T00:00:00.005Z [---] a\n"},
      // Line breaks and other control characters never start a line of
      // their own in the log; other bytes pass as they are.
      {5, 0, "cannot be found \n DIVeviv.exe \r\n x", "1970-01-01T00:00:00.000Z [005] cannot be found   DIVeviv.exe    x\n"},
      {5, 0, "\x1b[31mred\x7f\t\xc3\xa9", "1970-01-01T00:00:00.000Z [005]  [31mred  \xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TarvikHeadlessView::FormatLine(c.device, c.ms, c.text), c.line);
  }
}

std::string Content(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Lines without their time (24 characters and a space).
std::string Untimed(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += text.substr(at + 25, end - at - 25) + "\n";
    at = end + 1;
  }
  return out;
}

TEST(HeadlessView, ListLinesGoOutAndTheWindowsContentStaysInMemory) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ASSERT_TRUE(out && err);
  TarvikHeadlessView view(7, out, err);
  for (int i = 1; i <= 105; i++) view.AddListLine(("line " + std::to_string(i)).c_str());
  view.ShowMessage("!Error! - Unable to connect to TOLVAN Infodriver", "! Error !", TARVIK_MSG_INFORMATION);

  // Every line out, in order; the list keeps the last 101, as the window's.
  std::string lines = Untimed(Content(out));
  EXPECT_EQ(lines.find("[007] line 1\n"), 0u);
  EXPECT_NE(lines.find("[007] line 105\n"), std::string::npos);
  ASSERT_EQ(view.List().size(), 101u);
  EXPECT_EQ(view.List().front(), "line 5");
  EXPECT_EQ(Untimed(Content(err)), "[007] ! Error !: !Error! - Unable to connect to TOLVAN Infodriver\n");

  // Cells inside the window's grids are kept; outside them ignored, as the
  // window ignores them.
  view.SetGridCell(1, 255, 25, "last");
  view.SetGridCell(5, 48, 7, "strip");
  view.SetGridCell(5, 49, 0, "beyond");   // grid 5 has 49 rows
  view.SetGridCell(2, 0, 7, "beyond");    // grid 2 has 7 columns
  view.SetGridCell(9, 0, 0, "no grid");
  view.SetGridCellColour(3, 2, 1, 255, 0, 0, 255);
  EXPECT_EQ(view.Cell(1, 255, 25), "last");
  EXPECT_EQ(view.Cell(5, 48, 7), "strip");
  EXPECT_EQ(view.Cell(5, 49, 0), "");
  EXPECT_EQ(view.Cell(2, 0, 7), "");
  EXPECT_EQ(view.CellColour(3, 2, 1), 0xFF0000FFu);
  view.SetTitle("Tarvik : V1.0.39.2 :  : WS 000 : ID 007  Probel OK");
  view.ShowCounters(1, 2, 3, 4, 5, 4294967295u);
  EXPECT_EQ(view.Title(), "Tarvik : V1.0.39.2 :  : WS 000 : ID 007  Probel OK");
  EXPECT_EQ(view.Counters()[5], 4294967295u);
  fclose(out);
  fclose(err);
}

int g_exitCode = -1;

TEST(HeadlessView, AStartFailureEndsWithItsCodeAndSaysWhy) {
  struct Case {
    int reason;
    bool companionPresent;
    int code;
    const char* line;
  } const cases[] = {
      {TARVIK_START_BAD_DEVICE, true, 3,
       "[---] Tarvik ends with code 3: the device number is missing or outside 1 to 999\n"},
      {TARVIK_START_RUNNING, true, 4, "[---] Tarvik ends with code 4: another instance runs for this device (\"\")\n"},
      {TARVIK_START_NO_INFODRIVER, true, 5, "[---] Tarvik ends with code 5: no infodriver answered the registration\n"},
      // The program missing: no restart helps. The program there: it was
      // started, but its window came too late; a restart may find it.
      {TARVIK_START_NO_COMPANION, false, 6,
       "[---] Tarvik ends with code 6: the codec companion program (DIVeviv) cannot be found\n"},
      {TARVIK_START_NO_COMPANION, true, 8,
       "[---] Tarvik ends with code 8: a codec companion (DIVeviv) was started but its window did not come in "
       "time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FILE* err = tmpfile();
    ASSERT_TRUE(err);
    TarvikHeadlessView view(0, nullptr, err);
    view.pfnExit = [](int code) { g_exitCode = code; };
    if (c.companionPresent)
      view.pfnCompanionPresent = [] { return true; };
    else
      view.pfnCompanionPresent = [] { return false; };
    view.StartFailed(c.reason);
    view.Exit(0);  // as the driver's start-up ends after its message
    EXPECT_EQ(g_exitCode, c.code);
    EXPECT_EQ(Untimed(Content(err)), c.line);
    fclose(err);
  }
  // Without a start failure the code is the driver's own.
  TarvikHeadlessView view(1, nullptr, nullptr);
  view.pfnExit = [](int code) { g_exitCode = code; };
  view.Exit(0);
  EXPECT_EQ(g_exitCode, 0);
}

}  // namespace
