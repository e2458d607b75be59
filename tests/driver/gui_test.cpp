// The operator window, in-process on a private X server with no window
// manager: the real frame with the real driver behind it (an infodriver host
// as a child process, the links pointed at nothing), driven with real input
// events (XTest through the toolkit's input simulator) and read back through
// the toolkit's getters.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include <windows.h>

#include "driverharness.h"
#include "libtimer.h"
#include "TarvikLoop.h"
#include "TarvikMain.h"

// The toolkit's libraries keep some allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libX11.so\nleak:libatk\nleak:libwx_gtk3u_core\nleak:libwx_baseu\n";
}

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

int g_exitCode = -1;

// Handles the toolkit's events and the platform layer's messages for about
// ms milliseconds, or until pred holds.
bool PumpUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    PlatHandlePending();
    if (pred && pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
void Pump(int ms) { PumpUntil(nullptr, ms); }

class GuiTest : public ::testing::Test {
 protected:
  static const int kDevice = 7;

  void SetUp() override {
    ASSERT_TRUE(tt::EnsureDisplay());
    boxes_ = tt::TestDir() + "/boxes.log";
    setenv(TARVIK_MESSAGEBOX_LOG_ENV, boxes_.c_str(), 1);
    static int argc = 1;
    static char arg0[] = "test_driver_gui";
    static char* argv[] = {arg0, nullptr};
    wxApp::SetInstance(new TestApp);
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxTheApp->CallOnInit());
    started_ = true;
    PlatSetWakeHook([](void* app) { static_cast<wxApp*>(app)->CallAfter([] { PlatHandlePending(); }); }, wxTheApp);
    TarvikFrame::pfnExit = [](int code) { g_exitCode = code; };

    ASSERT_TRUE(host_.Start());
    dh::PointLinks(kDevice, routerPort_, 0);
    frame = new TarvikFrame(nullptr, -1);
    std::string device = std::to_string(kDevice);
    char* args[] = {arg0, &device[0], nullptr};
    ASSERT_TRUE(frame->Initialise(2, args));
    frame->Show();
    wxTheApp->SetTopWindow(frame);
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }, 10000));
    Pump(300);
  }

  void TearDown() override {
    if (frame) {
      frame->Destroy();
      Pump(50);
    }
    dh::CloseCompanions(kDevice);
    PlatSetWakeHook(nullptr, nullptr);
    if (started_) wxEntryCleanup();
  }

  // A real click in the middle of a window.
  void Click(wxWindow* w) {
    wxUIActionSimulator sim;
    wxRect r = w->GetScreenRect();
    sim.MouseMove(r.GetLeft() + r.GetWidth() / 2, r.GetTop() + r.GetHeight() / 2);
    Pump(30);
    sim.MouseClick();
    Pump(100);
  }

  // Keys typed with the pointer over the window (without a window manager
  // the keyboard goes where the pointer is).
  void Keys(const std::vector<int>& keys, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator sim;
    wxRect r = frame->ListBox1->GetScreenRect();
    sim.MouseMove(r.GetLeft() + 20, r.GetTop() + 20);
    Pump(30);
    for (int k : keys) {
      sim.Char(k, modifiers);
      Pump(80);
    }
    Pump(150);
  }

  // Opens menu number menu (0 File, 1 Tools, 2 Help) from the keyboard and
  // activates its item-th enabled item (from 1).
  void Menu(int menu, int item) {
    std::vector<int> keys = {WXK_F10};
    for (int i = 0; i < menu; i++) keys.push_back(WXK_RIGHT);
    for (int i = 0; i < item; i++) keys.push_back(WXK_DOWN);
    keys.push_back(WXK_RETURN);
    Keys(keys);
  }

  std::vector<std::string> ListLines() const {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < frame->ListBox1->GetCount(); i++)
      lines.push_back(frame->ListBox1->GetString(i).ToStdString());
    return lines;
  }
  bool Listed(const std::string& line) const {
    for (const auto& l : ListLines())
      if (l == line) return true;
    return false;
  }

  // The grid at the top of the grid area (none when not exactly one is).
  int GridInView() const {
    int shown = 0;
    for (int n = 1; n <= 8; n++) {
      wxPoint p = frame->Grid(n)->GetPosition();
      if (p == wxPoint(0, 208)) {
        if (shown) return 0;
        shown = n;
      } else if (p != wxPoint(0, 1200)) {
        return 0;
      }
    }
    return shown;
  }

  TarvikFrame* frame = nullptr;
  dh::Infodriver host_;
  int routerPort_ = 0;  // link 1's port (0: nothing listens)
  std::string boxes_;
  bool started_ = false;
};

TEST_F(GuiTest, TheWindowHasItsFixedSizeAndCannotBeResized) {
  EXPECT_EQ(frame->GetMinSize(), wxSize(751, 630));
  EXPECT_EQ(frame->GetMaxSize(), wxSize(751, 630));
  EXPECT_EQ(frame->GetSize(), wxSize(751, 630));
  for (wxSize asked : {wxSize(1000, 900), wxSize(300, 200)}) {
    frame->SetSize(asked);
    Pump(200);
    EXPECT_EQ(frame->GetSize(), wxSize(751, 630)) << asked.x << "x" << asked.y;
  }
  // Everything the window shows lies inside it.
  wxSize client = frame->GetClientSize();
  EXPECT_GE(client.x, 744);
  EXPECT_GE(client.y, 208 + 360);
}

TEST_F(GuiTest, StartsReadyWithGrid1InViewAndEachButtonShowsItsGrid) {
  EXPECT_EQ(frame->StatusBar1->GetStatusText(), "Status : Ready");
  EXPECT_EQ(GridInView(), 1);
  EXPECT_TRUE(Listed("Ready"));
  // Button3 reads "Probel" and shows Grid3; the others "EmberN".
  for (int n : {3, 8, 5, 1, 2, 7, 4, 6}) {
    EXPECT_EQ(frame->Button(n)->GetLabel(), n == 3 ? wxString("Probel") : wxString::Format("Ember%d", n));
    Click(frame->Button(n));
    EXPECT_EQ(GridInView(), n) << "after Button" << n;
    EXPECT_EQ(frame->Grid(n)->GetSize(), wxSize(744, 360));
  }
}

TEST_F(GuiTest, GridsHaveTheirShapesAndTakeLeftClicks) {
  struct Shape {
    int grid, rows, cols, rowLabel;
    const char* firstLabel;
    const char* lastLabel;
  } const shapes[] = {
      {1, 256, 26, 30, "OMA", "Hz"},          {2, 256, 7, 25, "Button Func1", "User LED"},
      {3, 256, 8, 30, "O/P Gain", "Patch Gain dB"}, {4, 256, 10, 30, "Logc In Temp Label", "Cue Lock"},
      {5, 49, 8, 30, "STRIP Source", ""},     {6, 256, 8, 30, "N-X Bus", "-"},
      {7, 256, 10, 30, "DYN on/off", "J"},    {8, 256, 10, 30, "Grid 8", "J"},
  };
  for (const auto& s : shapes) {
    wxGrid* g = frame->Grid(s.grid);
    SCOPED_TRACE("Grid" + std::to_string(s.grid));
    EXPECT_EQ(g->GetNumberRows(), s.rows);
    EXPECT_EQ(g->GetNumberCols(), s.cols);
    EXPECT_EQ(g->GetRowLabelSize(), s.rowLabel);
    EXPECT_EQ(g->GetColLabelValue(0), s.firstLabel);
    EXPECT_EQ(g->GetColLabelValue(s.cols - 1), s.lastLabel);
    EXPECT_FALSE(g->IsEditable());
    EXPECT_EQ(g->GetRowLabelValue(0), "1");
  }
  // Grid4's columns after start-up: 80 for the pan and map columns, 50 for
  // the bus states.
  for (int col : {1, 2, 8, 9}) EXPECT_EQ(frame->Grid4->GetColSize(col), 80) << col;
  for (int col = 3; col <= 7; col++) EXPECT_EQ(frame->Grid4->GetColSize(col), 50) << col;

  // A click on a cell is taken by the window: the grid's cursor stays.
  wxGrid* g = frame->Grid1;
  g->SetGridCursor(0, 0);
  wxRect cell = g->CellToRect(3, 2);
  wxPoint at = g->GetGridWindow()->ClientToScreen(cell.GetPosition() + wxPoint(cell.width / 2, cell.height / 2));
  wxUIActionSimulator sim;
  sim.MouseMove(at);
  Pump(30);
  sim.MouseClick();
  Pump(150);
  EXPECT_EQ(g->GetGridCursorRow(), 0);
  EXPECT_EQ(g->GetGridCursorCol(), 0);
}

// The size of a text in a font, as the toolkit measures it for a window.
wxSize TextSize(wxWindow* w, const wxString& text, const wxFont& font) {
  wxCoord x = 0, y = 0;
  w->GetTextExtent(text, &x, &y, nullptr, nullptr, &font);
  return wxSize(x, y);
}

// The toolkit draws a grid label inside its cell less two pixels each side.
const int kLabelInset = 4;
// A button's face less its border and a pixel of air, above and below.
const int kButtonInset = 4;
// Below this a label is too small to read on an operator's screen.
const double kSmallestPoints = 6.0;

// Every button label and every grid label is shown whole at the window's
// fixed sizes: the text, measured by the toolkit in the control's font,
// fits the control's space (a button's own measure of what its label needs
// is within its size), while every control keeps its place and size.
TEST_F(GuiTest, EveryButtonAndGridLabelFitsItsFixedSpace) {
  struct {
    int n;
    wxPoint at;
  } const buttons[] = {{1, {560, 8}},  {2, {600, 8}},  {3, {640, 8}},  {4, {680, 8}},
                       {5, {560, 32}}, {6, {600, 32}}, {7, {640, 32}}, {8, {680, 32}}};
  for (const auto& b : buttons) {
    wxButton* button = frame->Button(b.n);
    SCOPED_TRACE(button->GetLabel().ToStdString());
    EXPECT_EQ(button->GetPosition(), b.at);
    EXPECT_EQ(button->GetSize(), wxSize(40, 24));
    wxFont font = button->GetFont();
    EXPECT_GE(font.GetFractionalPointSize(), kSmallestPoints);
    // The width the button says its label needs (the text and its border),
    // and the text's height on the face less its border and a pixel of air.
    wxSize text = TextSize(button, button->GetLabel(), font);
    button->InvalidateBestSize();
    wxSize needs = button->GetBestSize();
    EXPECT_LT(text.x, needs.x);
    EXPECT_LE(needs.x, 40) << "text " << text.x << " at " << font.GetFractionalPointSize() << " pt";
    EXPECT_LE(text.y, 24 - kButtonInset) << "at " << font.GetFractionalPointSize() << " pt";
  }

  // Column widths as laid out (Grid4's after start-up), and the labels.
  auto width = [](int grid, int col) {
    static const int kDefault[] = {0, 40, 100, 87, 120, 87, 80, 120, 120};
    if (grid == 4 && (col == 1 || col == 2 || col == 8 || col == 9)) return 80;
    if (grid == 4 && col >= 3 && col <= 7) return 50;
    return kDefault[grid];
  };
  for (int n = 1; n <= 8; n++) {
    wxGrid* g = frame->Grid(n);
    SCOPED_TRACE("Grid" + std::to_string(n));
    EXPECT_EQ(g->GetPosition(), wxPoint(0, n == 1 ? 208 : 1200));
    EXPECT_EQ(g->GetSize(), wxSize(744, 360));
    EXPECT_EQ(g->GetColLabelSize(), 20);
    wxFont font = g->GetLabelFont();
    EXPECT_GE(font.GetFractionalPointSize(), kSmallestPoints);
    wxWindow* labels = g->GetGridColLabelWindow();
    for (int c = 0; c < g->GetNumberCols(); c++) {
      wxString label = g->GetColLabelValue(c);
      wxSize text = TextSize(labels, label, font);
      EXPECT_EQ(g->GetColSize(c), width(n, c)) << c;
      EXPECT_LE(text.x, g->GetColSize(c) - kLabelInset) << "\"" << label << "\" at " << font.GetFractionalPointSize();
      EXPECT_LE(text.y, g->GetColLabelSize() - kLabelInset) << "\"" << label << "\"";
    }
    // Row labels share the font: the widest, the last row's number, fits too.
    wxString last = g->GetRowLabelValue(g->GetNumberRows() - 1);
    wxSize text = TextSize(g->GetGridRowLabelWindow(), last, font);
    EXPECT_LE(text.x, g->GetRowLabelSize() - kLabelInset) << last;
    EXPECT_LE(text.y, g->GetRowSize(g->GetNumberRows() - 1) - kLabelInset) << last;
  }
}

TEST_F(GuiTest, DiagnosticsAndLoggingSwitchFromTheMenuAndAreKeptInTheProfile) {
  auto profile = [](const char* key) { return dh::ReadDeviceKey(kDevice, "Tarvik", key); };
  ASSERT_FALSE(frame->MenuDebug->IsChecked());
  ASSERT_FALSE(frame->MenuLogging->IsEnabled());

  Menu(1, 1);  // Tools, Diagnostics
  EXPECT_TRUE(frame->MenuDebug->IsChecked());
  EXPECT_TRUE(frame->MenuLogging->IsEnabled());
  EXPECT_EQ(profile("DebugMode"), "1");
  EXPECT_TRUE(Listed("Diagnostic mode ON"));

  Menu(1, 2);  // Tools, Logging (enabled now)
  EXPECT_TRUE(frame->MenuLogging->IsChecked());
  EXPECT_EQ(profile("LoggingMode"), "1");
  std::string folder;
  for (const auto& l : ListLines())
    if (l.rfind("Logging mode ON - LogPath= ", 0) == 0) folder = l.substr(27);
  ASSERT_FALSE(folder.empty());
  // One file per hour, named by the hour, holding the lines listed since.
  frame->Driver()->AddListBoxString("a line for the log %d", 42);
  char native[1024] = {};
  ASSERT_TRUE(PlatPathToNative(folder.c_str(), native, sizeof native)) << folder;
  std::vector<std::string> files;
  if (DIR* d = opendir(native)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(e->d_name);
    closedir(d);
  }
  // One file an hour, named by the date and hour (two when the hour turned
  // meanwhile), its lines stamped to the second.
  ASSERT_FALSE(files.empty()) << native;
  static const std::regex hourly(R"(\d{8}-\d{2}\.LOG)");
  static const std::regex line(R"((^|\n)\d{2}:\d{2}:\d{2} - a line for the log 42\n)");
  bool found = false;
  for (const auto& f : files) {
    EXPECT_TRUE(std::regex_match(f, hourly)) << f;
    found = found || std::regex_search(tt::ReadFile(std::string(native) + "/" + f), line);
  }
  EXPECT_TRUE(found);

  // Diagnostics off ends logging too, and keeps both off in the profile.
  Menu(1, 1);
  EXPECT_FALSE(frame->MenuDebug->IsChecked());
  EXPECT_FALSE(frame->MenuLogging->IsChecked());
  EXPECT_FALSE(frame->MenuLogging->IsEnabled());
  EXPECT_EQ(profile("DebugMode"), "0");
  EXPECT_EQ(profile("LoggingMode"), "0");
}

TEST_F(GuiTest, TheListKeepsTheLast101LinesAndClearsFromTheMenu) {
  for (int i = 1; i <= 150; i++) frame->Driver()->AddListBoxString("line %d", i);
  auto lines = ListLines();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 150");

  Menu(1, 2);  // Tools, Clear List Box (Logging is disabled and skipped)
  EXPECT_EQ(frame->ListBox1->GetCount(), 0u);
}

TEST_F(GuiTest, CountersShowEightDigitsAndClearFromTheMenu) {
  TarvikDriver* d = frame->Driver();
  // The router's poll cycle shows the counters every second and counts
  // itself in NetTx: held off here, the labels change only when asked.
  d->Settings().iProbelPollDelay = 1 << 30;
  d->Counters().uiNetTx = 123;
  d->Counters().uiNetRx = 4000000000u;  // more than eight digits, past the signed range
  d->Counters().uiNetTx2 = 7;
  d->Counters().uiNetRx2 = 99999999;
  d->Counters().uiComTx = 100000000;
  d->Counters().uiComRx = 0;
  d->UpdateDialogCounters();
  struct {
    wxWindow* label;
    const char* text;
  } const shown[] = {{frame->NetTx, "00000123"},  {frame->NetRx, "4000000000"}, {frame->NetTx2, "00000007"},
                     {frame->NetRx2, "99999999"}, {frame->DevTx, "100000000"},  {frame->DevRx, "00000000"}};
  for (const auto& s : shown) EXPECT_EQ(s.label->GetLabel().ToStdString(), s.text) << s.label->GetName();

  Menu(1, 3);  // Tools, Clear Counts (Logging is disabled and skipped)
  // The labels follow at the next update.
  EXPECT_EQ(frame->NetTx->GetLabel().ToStdString(), "00000123");
  d->UpdateDialogCounters();
  for (const auto& s : shown) EXPECT_EQ(s.label->GetLabel().ToStdString(), "00000000") << s.label->GetName();
}

// The window thread's loop serves both timers: no timer threads, and the
// router's poll (it counts itself in NetTx every second) still comes.
TEST_F(GuiTest, TheTimersTickInTheWindowsLoopWithNoThreadsOfTheirOwn) {
  TarvikDriver* d = frame->Driver();
  EXPECT_EQ(d->Dispatcher().PollTimer()->hThread, nullptr);
  EXPECT_EQ(d->Dispatcher().SalvoTimer()->hThread, nullptr);
  EXPECT_TRUE(d->Dispatcher().TimersServed());
  unsigned int polls = d->Counters().uiNetTx;
  EXPECT_TRUE(PumpUntil([&] { return d->Counters().uiNetTx >= polls + 2; }, 10000));
}

// The screen's pixels under a window (RGB, row by row), from the X server.
std::string Grab(wxWindow* w) {
  wxRect r = w->GetScreenRect();
  std::string file = tt::TestDir() + "/grab.rgb";
  std::string cmd = "import -window root -crop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                    std::to_string(r.x) + "+" + std::to_string(r.y) + " -depth 8 rgb:" + file;
  if (system(cmd.c_str()) != 0) return "";
  return tt::ReadFile(file);
}

// How many pixels of two grabs differ (-1: not the same size).
int PixelsApart(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3) n += a.compare(i, 3, b, i, 3) != 0;
  return n;
}

// A counter is drawn by the program, but shows its text exactly as the
// toolkit's label it stands for would: the same pixels, before and after a
// new text, also one wider than its spot; and, like a label, it takes no
// focus.
TEST_F(GuiTest, ACounterShowsItsTextAsTheToolkitsLabelWould) {
  wxFrame* f = new wxFrame(nullptr, wxID_ANY, "counters", wxPoint(800, 700), wxSize(300, 100));
  wxFont font(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Arial");
  auto* label = new wxStaticText(f, wxID_ANY, "00012345", wxPoint(10, 10), wxSize(64, 16),
                                 wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
  label->SetFont(font);
  auto* counter = new CounterText(f, wxID_ANY, "00012345", wxPoint(100, 10), wxSize(64, 16), font, "counter");
  f->Show();
  ASSERT_TRUE(PumpUntil([&] { return f->IsShownOnScreen(); }, 10000));
  Pump(300);
  std::string first = Grab(counter);
  ASSERT_EQ(first.size(), 64u * 16u * 3u);
  EXPECT_EQ(PixelsApart(Grab(label), first), 0);
  for (const char* text : {"00012346", "4000000000", "7"}) {
    label->SetLabel(text);
    counter->SetLabel(text);
    Pump(300);
    EXPECT_EQ(counter->GetLabel(), text);
    EXPECT_EQ(PixelsApart(Grab(label), Grab(counter)), 0) << text;
  }
  EXPECT_GT(PixelsApart(Grab(counter), first), 0);
  EXPECT_FALSE(counter->AcceptsFocus());
  EXPECT_FALSE(counter->AcceptsFocusFromKeyboard());
  f->Destroy();
  Pump(50);
}

TEST_F(GuiTest, AboutShowsItsLines) {
  Keys({WXK_F1});
  std::string box = tt::ReadFile(boxes_);
  EXPECT_EQ(box.rfind("=== Tarvik : About... ===\n"
                      "Tarvik : Driver Application\n"
                      "Application Version 1.0.39.2\n"
                      "QBTOLDEV API Version 1.00.96\n"
                      "Compiled : ",
                      0),
            0u)
      << box;
  // Then the build's date and time and the two notice lines.
  EXPECT_NE(box.find(" - "), std::string::npos);
  EXPECT_NE(box.find("\nTarvik\nCopyright (C) the Tarvik developers\n"), std::string::npos) << box;

  // The same box from the Help menu.
  Menu(2, 1);
  EXPECT_EQ(tt::ReadFile(boxes_), box + box);
}

TEST_F(GuiTest, ASlotRequestTextIsListedUnchanged) {
  Menu(1, 1);  // diagnostics on: slot requests are listed
  ASSERT_TRUE(frame->MenuDebug->IsChecked());
  for (const char* text : {"%s%n", "100%", "%08x%p%p%p"}) {
    host_.Put(kDevice, 1, text);
    EXPECT_TRUE(PumpUntil([&] { return Listed(text); }, 10000)) << text;
  }
}

// The window with a router (swp08sim) on link 1.
class GuiRoutingTest : public GuiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Start({"swp08sim"}));
    routerPort_ = router_.Port();
    GuiTest::SetUp();
  }
  dh::Simulator router_;
};

TEST_F(GuiRoutingTest, ARouteMadeFromItsSlotShowsInTheProbelGrid) {
  ASSERT_TRUE(PumpUntil([&] { return host_.Get(kDevice, 4093) == "1"; }, 20000));
  ASSERT_EQ(host_.Put(kDevice, 2003, "5"), 200);
  // Row 2 is driver destination 3: console destination, console source and
  // driver source of the router's tally.
  wxGrid* g = frame->Grid(3);
  EXPECT_TRUE(PumpUntil([&] { return g->GetCellValue(2, 3) == "004" && g->GetCellValue(2, 4) == "005"; }, 10000))
      << g->GetCellValue(2, 3) << " " << g->GetCellValue(2, 4);
  EXPECT_EQ(g->GetCellValue(2, 2), "002");
  EXPECT_EQ(host_.Get(kDevice, 2003), "5");
  Click(frame->Button(3));
  EXPECT_EQ(GridInView(), 3);
  EXPECT_TRUE(g->IsShownOnScreen());
}

TEST_F(GuiTest, TheInstanceLockStaysInTheDesktopWhateverTheArgument) {
  // The guard's name carries the command line's text; as a lock file it
  // never leaves the desktop folder and distinct texts keep distinct files.
  struct {
    const char* name;
    const char* file;
  } const cases[] = {
      {"Tarvik 12", "Tarvik 12.lock"},
      {"Tarvik 12/../../escape", "Tarvik 12%2F..%2F..%2Fescape.lock"},
      {"Tarvik 12%2F", "Tarvik 12%252F.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarvikFrame::InstanceLockName(c.name), c.file);
    EXPECT_TRUE(frame->ClaimInstance(c.name)) << c.name;
    struct stat st;
    EXPECT_EQ(stat((std::string(PlatDesktopPath()) + "/" + c.file).c_str(), &st), 0) << c.file;
  }
}

}  // namespace

// The program's loop watches the layer's messages itself: a message from
// another thread is handled by the loop alone, and one that arrives while a
// handler runs a loop of its own (a message box does) waits for the handler.
namespace loopwatch {

std::function<void(UINT)> g_handler;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg >= WM_USER + 1 && msg <= WM_USER + 3 && g_handler) {
    g_handler(msg);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Runs the default loop (and nothing else) until pred holds or ms pass.
bool IterateUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the default loop for ms, as a handler's own loop (a message box's)
// would.
void IterateFor(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace loopwatch

TEST(LoopWatch, MessagesRunInTheLoopButNeverInALoopTheirOwnHandlerRuns) {
  using namespace loopwatch;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "TvkLoopWatch";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "TvkLoopWatch", "loop watch", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(AttachMessagesToLoop());
  EXPECT_TRUE(AttachMessagesToLoop());  // twice: still one watch

  std::vector<UINT> handled;
  std::atomic<bool> postSecond{false};
  bool secondInsideFirst = false;
  g_handler = [&](UINT msg) {
    handled.push_back(msg);
    if (msg != WM_USER + 1) return;
    // The next message arrives while this handler runs its own loop.
    postSecond = true;
    IterateFor(300);
    secondInsideFirst = handled.size() > 1;
  };
  std::thread other([&] {
    PostMessageA(w, WM_USER + 1, 0, 0);
    while (!postSecond) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PostMessageA(w, WM_USER + 2, 0, 0);
  });
  EXPECT_TRUE(IterateUntil([&] { return handled.size() >= 2; }, 10000));
  other.join();
  EXPECT_FALSE(secondInsideFirst);
  EXPECT_EQ(handled, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));

  // Detached, the loop leaves the messages to PlatHandlePending.
  DetachMessagesFromLoop();
  std::thread late([&] { PostMessageA(w, WM_USER + 3, 0, 0); });
  late.join();
  EXPECT_FALSE(IterateUntil([&] { return handled.size() >= 3; }, 200));
  PlatHandlePending();
  EXPECT_EQ(handled.size(), 3u);
  g_handler = nullptr;
  DestroyWindow(w);
}

// Any descriptor can be watched the same way: a timer served by the loop
// ticks on the loop's thread, never inside a loop its own tick runs, and
// stops ticking once the watch ends.
TEST(LoopWatch, ATimerServedByTheLoopTicksThereAndNeverInsideItsOwnTick) {
  using namespace loopwatch;
  struct Owner : ccallback {
    std::vector<std::thread::id> threads;
    int depth = 0;
    bool nested = false;
    int Callback(int, int, int, int, int, unsigned char*) override {
      threads.push_back(std::this_thread::get_id());
      if (depth > 0) nested = true;
      if (threads.size() == 2) {
        // This tick runs the loop itself for three periods.
        depth++;
        IterateFor(90);
        depth--;
      }
      return 0;
    }
  } owner;
  ctimer timer(&owner);
  ASSERT_TRUE(timer.StartServed(1, 30));
  ASSERT_TRUE(WatchInLoop(timer.Fd(), [&] { timer.Serve(); }));
  EXPECT_TRUE(IterateUntil([&] { return owner.threads.size() >= 4; }, 10000));
  EXPECT_FALSE(owner.nested);
  for (auto id : owner.threads) EXPECT_EQ(id, std::this_thread::get_id());

  EXPECT_TRUE(WatchInLoop(timer.Fd(), nullptr));
  size_t ticks = owner.threads.size();
  EXPECT_FALSE(IterateUntil([&] { return owner.threads.size() > ticks; }, 200));
  timer.Stop();
}
