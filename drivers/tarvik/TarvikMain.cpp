/*
** The operator window: construction, the menu, button and grid handlers, the
** About box, and the window side of what the driver shows (list, grids,
** counters, title, status, modes, message boxes, close).
*/
#include "TarvikMain.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <windows.h>

#include "libgeneral.h"
#include "qbtoldev.h"

#include "TarvikLoop.h"
#include "TarvikParamTable.h"
#include "TarvikLogo.xpm"

namespace {

// Where the grids sit: the one in view, and the others below the client area.
const int kGridTop = 208;
const int kGridAway = 1200;
// The list keeps this many lines, the newest last.
const unsigned kListLines = 101;

// Driver texts are bytes: UTF-8 when they are, else one character a byte, so
// that no text is ever shown empty for want of a conversion.
wxString ToWx(const char* text) {
  if (!text || !*text) return wxString();
  wxString s = wxString::FromUTF8(text);
  if (s.empty()) s = wxString(text, wxConvISO8859_1);
  return s;
}

wxFont TextFont() { return wxFont(10, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Arial"); }

// Labels in spaces of a fixed size are shown whole: where a label does not
// fit its space in the usual font, the font is made smaller, half a point at
// a time, down to this size (smaller is no longer read at a glance).
const double kSmallestPoints = 6.0;
// A grid draws each label inside its cell less two pixels on every side.
const int kGridLabelInset = 4;
// A button's face is its size less its border and a pixel of air, above
// and below.
const int kButtonInset = 4;

// The font at the largest size, from the font's own down in half points,
// at which fits holds; the smallest size when none does. A text grows with
// its font, so the size is found by halving the range (a few measurements
// instead of one for every half point).
wxFont Shrunk(wxFont font, const std::function<bool(const wxFont&)>& fits) {
  if (font.GetFractionalPointSize() <= kSmallestPoints || fits(font)) return font;
  auto fitsAt = [&](int halfPoints) {
    font.SetFractionalPointSize(halfPoints / 2.0);
    return fits(font);
  };
  int low = (int)(kSmallestPoints * 2);
  int high = (int)(font.GetFractionalPointSize() * 2 + 0.5) - 1;
  int best = low;
  while (low <= high) {
    int mid = (low + high) / 2;
    if (fitsAt(mid)) {
      best = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  font.SetFractionalPointSize(best / 2.0);
  return font;
}

bool TextFits(wxWindow* w, const wxString& text, const wxFont& font, int width, int height) {
  wxCoord x = 0, y = 0;
  w->GetTextExtent(text, &x, &y, nullptr, nullptr, &font);
  return x <= width && y <= height;
}

// A grid's label font (its column and row labels share it): the grid's own
// bold font, as large as lets every column label and every row label fit
// its cell at the columns' present widths. The row labels are measured as
// the longest of them written in their widest character, which no row label
// exceeds (one text instead of hundreds at every size).
void FitGridLabels(wxGrid* g) {
  wxFont base = g->GetFont();
  base.SetWeight(wxFONTWEIGHT_BOLD);
  wxWindow* cols = g->GetGridColLabelWindow();
  wxWindow* rows = g->GetGridRowLabelWindow();
  size_t longest = 0;
  wxString chars;
  int rowHeight = g->GetNumberRows() ? g->GetRowSize(0) : 0;
  for (int r = 0; r < g->GetNumberRows(); r++) {
    wxString label = g->GetRowLabelValue(r);
    longest = std::max(longest, label.length());
    for (wxUniChar c : label)
      if (chars.Find(c) == wxNOT_FOUND) chars += c;
    rowHeight = std::min(rowHeight, g->GetRowSize(r));
  }
  g->SetLabelFont(Shrunk(base, [&](const wxFont& f) {
    for (int c = 0; c < g->GetNumberCols(); c++) {
      if (!TextFits(cols, g->GetColLabelValue(c), f, g->GetColSize(c) - kGridLabelInset,
                    g->GetColLabelSize() - kGridLabelInset))
        return false;
    }
    wxUniChar widest = ' ';
    wxCoord widestWidth = -1;
    for (wxUniChar c : chars) {
      wxCoord x = 0, y = 0;
      rows->GetTextExtent(wxString(c), &x, &y, nullptr, nullptr, &f);
      if (x > widestWidth) {
        widestWidth = x;
        widest = c;
      }
    }
    return longest == 0 || TextFits(rows, wxString(widest, longest), f, g->GetRowLabelSize() - kGridLabelInset,
                                    rowHeight - kGridLabelInset);
  }));
}

void ExitProcess(int code) { exit(code); }

}  // namespace

void (*TarvikFrame::pfnExit)(int code) = ExitProcess;

const long TarvikFrame::ID_GRID3 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID2 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID6 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID1 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID5 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID8 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID7 = wxWindow::NewControlId();
const long TarvikFrame::ID_GRID4 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON6 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON8 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON3 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON2 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON1 = wxWindow::NewControlId();
const long TarvikFrame::ID_NETGROUPBOX = wxWindow::NewControlId();
const long TarvikFrame::ID_DEVGROUPBOX = wxWindow::NewControlId();
const long TarvikFrame::ID_LOGOBITMAP = wxWindow::NewControlId();
const long TarvikFrame::ID_LISTBOX1 = wxWindow::NewControlId();
const long TarvikFrame::ID_VERTICALSHIM = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT1 = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT2 = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT3 = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT4 = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT5 = wxWindow::NewControlId();
const long TarvikFrame::ID_STATICTEXT6 = wxWindow::NewControlId();
const long TarvikFrame::ID_NETTX = wxWindow::NewControlId();
const long TarvikFrame::ID_NETRX = wxWindow::NewControlId();
const long TarvikFrame::ID_DEVTX = wxWindow::NewControlId();
const long TarvikFrame::ID_DEVRX = wxWindow::NewControlId();
const long TarvikFrame::ID_NETTXLABEL = wxWindow::NewControlId();
const long TarvikFrame::ID_NETRXLABEL = wxWindow::NewControlId();
const long TarvikFrame::ID_DEVTXLABEL = wxWindow::NewControlId();
const long TarvikFrame::ID_DEVRXLABEL = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON5 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON7 = wxWindow::NewControlId();
const long TarvikFrame::ID_BUTTON4 = wxWindow::NewControlId();
const long TarvikFrame::idMenuQuit = wxWindow::NewControlId();
const long TarvikFrame::IDM_DEBUG = wxWindow::NewControlId();
const long TarvikFrame::IDM_LOGGING = wxWindow::NewControlId();
const long TarvikFrame::IDM_CLEARLIST = wxWindow::NewControlId();
const long TarvikFrame::IDM_CLEARCOUNTS = wxWindow::NewControlId();
const long TarvikFrame::idMenuAbout = wxWindow::NewControlId();
const long TarvikFrame::ID_STATUSBAR1 = wxWindow::NewControlId();
const long TarvikFrame::ID_TIMER1 = wxWindow::NewControlId();

namespace {

// One grid (1 to 8): its size, label row and widths, and its column labels
// from the driver's parameter table (columns it leaves out keep the
// toolkit's own label).
wxGrid* MakeGrid(wxWindow* parent, int number, long id, const char* name, int rows, int cols, int rowLabelWidth,
                 int colWidth) {
  wxGrid* g = new wxGrid(parent, id, wxPoint(0, kGridTop), wxSize(744, 360), 0, name);
  g->CreateGrid(rows, cols);
  g->EnableEditing(false);
  g->EnableGridLines(true);
  g->SetColLabelSize(20);
  g->SetRowLabelSize(rowLabelWidth);
  g->SetDefaultColSize(colWidth, true);
  size_t count = 0;
  const tarvik::ColumnLabel* labels = tarvik::GridLabels(number, &count);
  for (size_t i = 0; i < count; i++)
    if (labels[i].column < cols) g->SetColLabelValue(labels[i].column, labels[i].label);
  g->SetDefaultCellFont(g->GetFont());
  g->SetDefaultCellTextColour(g->GetForegroundColour());
  FitGridLabels(g);
  return g;
}

wxStaticText* MakeText(wxWindow* parent, long id, const char* name, const char* text, int x, int y, int w, int h,
                       long align) {
  wxStaticText* t =
      new wxStaticText(parent, id, text, wxPoint(x, y), wxSize(w, h), align | wxST_NO_AUTORESIZE, name);
  t->SetFont(TextFont());
  return t;
}

// A counter: eight zeros to start, 64 x 16, in the window's text font.
CounterText* MakeCounter(wxWindow* parent, long id, const char* name, int x, int y) {
  return new CounterText(parent, id, "00000000", wxPoint(x, y), wxSize(64, 16), TextFont(), name);
}

// A button keeps its 40 x 24 spot; it is made with no padding of its own
// around the label (exact fit), so the label has the whole face.
wxButton* MakeButton(wxWindow* parent, long id, const char* name, const char* text, int x, int y) {
  wxButton* b = new wxButton(parent, id, text, wxPoint(x, y), wxSize(40, 24), wxBU_EXACTFIT, wxDefaultValidator, name);
  b->SetFont(TextFont());
  return b;
}

}  // namespace

TarvikFrame::TarvikFrame(wxWindow* parent, wxWindowID id) : Timer1(), pDriver(new TarvikDriver(this)) {
  // The timers are served by this window thread's own loop; a timer that
  // cannot be ticks on a thread of its own and hands its ticks over through
  // the toolkit's queue (thread-safe; ticks still queued when the frame goes
  // die with it).
  pDriver->SetLoop([this](std::function<void()> fn) { CallAfter(std::move(fn)); }, WatchInLoop);
  // The frame: fixed size, its minimum and maximum the same.
  Create(parent, wxID_ANY, "wxWidgets app", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "wxID_ANY");
  SetClientSize(wxSize(746, 604));
  SetMinSize(wxSize(751, 630));
  SetMaxSize(wxSize(751, 630));
  // The frame's font and colours, fixed once to the toolkit's defaults: each
  // repaint of the frame's background (the counters change once a second)
  // asks for them, and without its own the frame looks the defaults up in
  // the toolkit afresh every time.
  {
    wxVisualAttributes defaults = GetDefaultAttributes();
    SetOwnFont(defaults.font);
    SetOwnForegroundColour(defaults.colFg);
    SetOwnBackgroundColour(defaults.colBg);
  }

  // The grids, stacked on one spot.
  Grid3 = MakeGrid(this, 3, ID_GRID3, "ID_GRID3", 256, 8, 30, 87);
  Grid2 = MakeGrid(this, 2, ID_GRID2, "ID_GRID2", 256, 7, 25, 100);
  Grid6 = MakeGrid(this, 6, ID_GRID6, "ID_GRID6", 256, 8, 30, 80);
  Grid1 = MakeGrid(this, 1, ID_GRID1, "ID_GRID1", 256, 26, 30, 40);
  Grid5 = MakeGrid(this, 5, ID_GRID5, "ID_GRID5", 49, 8, 30, 87);
  Grid8 = MakeGrid(this, 8, ID_GRID8, "ID_GRID8", 256, 10, 30, 120);
  Grid7 = MakeGrid(this, 7, ID_GRID7, "ID_GRID7", 256, 10, 30, 120);
  Grid4 = MakeGrid(this, 4, ID_GRID4, "ID_GRID4", 256, 10, 30, 120);

  // The first buttons.
  Button6 = MakeButton(this, ID_BUTTON6, "ID_BUTTON6", "Ember6", 600, 32);
  Button8 = MakeButton(this, ID_BUTTON8, "ID_BUTTON8", "Ember8", 680, 32);
  Button3 = MakeButton(this, ID_BUTTON3, "ID_BUTTON3", "Probel", 640, 8);
  Button2 = MakeButton(this, ID_BUTTON2, "ID_BUTTON2", "Ember2", 600, 8);
  Button1 = MakeButton(this, ID_BUTTON1, "ID_BUTTON1", "Ember1", 560, 8);

  // Group boxes, logo, list, spacer, counters and their labels.
  NetGroupBox = new wxStaticBox(this, ID_NETGROUPBOX, "Network", wxPoint(152, 0), wxSize(208, 52), 0,
                                "ID_NETGROUPBOX");
  NetGroupBox->SetFont(TextFont());
  DevGroupBox = new wxStaticBox(this, ID_DEVGROUPBOX, "Device", wxPoint(360, 0), wxSize(192, 52), 0,
                                "ID_DEVGROUPBOX");
  DevGroupBox->SetFont(TextFont());
  LogoBitmap = new wxStaticBitmap(this, ID_LOGOBITMAP, wxNullBitmap, wxPoint(0, 0), wxSize(144, 208), 0,
                                  "ID_LOGOBITMAP");
  ListBox1 = new wxListBox(this, ID_LISTBOX1, wxPoint(152, 56), wxSize(592, 152), 0, nullptr, wxBORDER_NONE,
                           wxDefaultValidator, "ID_LISTBOX1");
  ListBox1->SetFont(wxFont(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
  VerticalShim = MakeText(this, ID_VERTICALSHIM, "ID_VERTICALSHIM", "", 144, 0, 8, 208, 0);
  VerticalShim->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
  StaticText4 = MakeText(this, ID_STATICTEXT4, "ID_STATICTEXT4", "E", 160, 16, 16, 16, wxALIGN_RIGHT);
  StaticText1 = MakeText(this, ID_STATICTEXT5, "ID_STATICTEXT5", "Tx ", 176, 16, 24, 16, wxALIGN_RIGHT);
  NetTx2 = MakeCounter(this, ID_STATICTEXT3, "ID_STATICTEXT3", 200, 16);
  StaticText2 = MakeText(this, ID_STATICTEXT2, "ID_STATICTEXT2", "Rx ", 264, 16, 24, 16, wxALIGN_RIGHT);
  NetRx2 = MakeCounter(this, ID_STATICTEXT1, "ID_STATICTEXT1", 288, 16);
  StaticText3 = MakeText(this, ID_STATICTEXT6, "ID_STATICTEXT6", "P", 160, 32, 16, 16, wxALIGN_RIGHT);
  NetTxLabel = MakeText(this, ID_NETTXLABEL, "ID_NETTXLABEL", "Tx ", 176, 32, 24, 16, wxALIGN_RIGHT);
  NetTx = MakeCounter(this, ID_NETTX, "ID_NETTX", 200, 32);
  NetRxLabel = MakeText(this, ID_NETRXLABEL, "ID_NETRXLABEL", "Rx ", 264, 32, 24, 16, wxALIGN_RIGHT);
  NetRx = MakeCounter(this, ID_NETRX, "ID_NETRX", 288, 32);
  DeviceTxLabel = MakeText(this, ID_DEVTXLABEL, "ID_DEVTXLABEL", "Tx ", 368, 24, 24, 16, wxALIGN_RIGHT);
  DevTx = MakeCounter(this, ID_DEVTX, "ID_DEVTX", 392, 24);
  DeviceRxLabel = MakeText(this, ID_DEVRXLABEL, "ID_DEVRXLABEL", "Rx ", 456, 24, 24, 16, wxALIGN_RIGHT);
  DevRx = MakeCounter(this, ID_DEVRX, "ID_DEVRX", 480, 24);

  // The last buttons.
  Button5 = MakeButton(this, ID_BUTTON5, "ID_BUTTON5", "Ember5", 560, 32);
  Button7 = MakeButton(this, ID_BUTTON7, "ID_BUTTON7", "Ember7", 640, 32);
  Button4 = MakeButton(this, ID_BUTTON4, "ID_BUTTON4", "Ember4", 680, 8);
  FitButtonLabels();

  // Menus.
  wxMenuBar* menuBar = new wxMenuBar();
  wxMenu* file = new wxMenu();
  file->Append(new wxMenuItem(file, idMenuQuit, "Quit\tAlt-F4", "Quit the application", wxITEM_NORMAL));
  menuBar->Append(file, "&File");
  wxMenu* tools = new wxMenu();
  MenuDebug = new wxMenuItem(tools, IDM_DEBUG, "Diagnostics", "Toggles diagnostic information on and off",
                             wxITEM_CHECK);
  tools->Append(MenuDebug);
  MenuLogging = new wxMenuItem(tools, IDM_LOGGING, "Logging", "Toggles logging on and off", wxITEM_CHECK);
  tools->Append(MenuLogging);
  tools->AppendSeparator();
  MenuItem5 = new wxMenuItem(tools, IDM_CLEARLIST, "Clear List Box", "Clears the list box", wxITEM_NORMAL);
  tools->Append(MenuItem5);
  MenuItem6 = new wxMenuItem(tools, IDM_CLEARCOUNTS, "Clear Counts", "Clears the TxRx counters", wxITEM_NORMAL);
  tools->Append(MenuItem6);
  menuBar->Append(tools, "Tools");
  wxMenu* help = new wxMenu();
  help->Append(new wxMenuItem(help, idMenuAbout, "About\tF1", "Show info about this application", wxITEM_NORMAL));
  menuBar->Append(help, "Help");
  SetMenuBar(menuBar);

  // Status bar: one field of variable width.
  StatusBar1 = new wxStatusBar(this, ID_STATUSBAR1, 0, "ID_STATUSBAR1");
  int widths[1] = {-1};
  int styles[1] = {wxSB_NORMAL};
  StatusBar1->SetFieldsCount(1, widths);
  StatusBar1->SetStatusStyles(1, styles);
  SetStatusBar(StatusBar1);

  // Timer1 is the window's own timer; its handler has nothing to do, so it
  // is not started: a tick a second that does nothing would still wake the
  // window and run the toolkit's idle pass over every control.
  Timer1.SetOwner(this, ID_TIMER1);

  // Handlers.
  Connect(ID_GRID1, wxEVT_GRID_CELL_LEFT_CLICK, wxGridEventHandler(TarvikFrame::OnGrid1CellLeftClick));
  Connect(ID_GRID6, wxEVT_GRID_CELL_LEFT_CLICK, wxGridEventHandler(TarvikFrame::OnGrid1CellLeftClick));
  for (long gid : {ID_GRID2, ID_GRID3, ID_GRID4, ID_GRID5, ID_GRID7, ID_GRID8})
    Connect(gid, wxEVT_GRID_CELL_LEFT_CLICK, wxGridEventHandler(TarvikFrame::OnGrid2CellLeftClick));
  Connect(ID_BUTTON1, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton1Click));
  Connect(ID_BUTTON2, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton2Click));
  Connect(ID_BUTTON3, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton3Click));
  Connect(ID_BUTTON4, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton4Click));
  Connect(ID_BUTTON5, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton5Click));
  Connect(ID_BUTTON6, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton6Click));
  Connect(ID_BUTTON7, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton7Click));
  Connect(ID_BUTTON8, wxEVT_BUTTON, wxCommandEventHandler(TarvikFrame::OnButton8Click));
  Connect(idMenuQuit, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnMenuQuitSelected));
  Connect(IDM_DEBUG, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnMenuDiagnosticsSelected));
  Connect(IDM_LOGGING, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnMenuLoggingSelected));
  Connect(IDM_CLEARLIST, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnClearListBoxSelected));
  Connect(IDM_CLEARCOUNTS, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnClearCountsSelected));
  Connect(idMenuAbout, wxEVT_MENU, wxCommandEventHandler(TarvikFrame::OnAbout));
  Connect(ID_TIMER1, wxEVT_TIMER, wxTimerEventHandler(TarvikFrame::OnTimer1Trigger));
  Connect(wxID_ANY, wxEVT_CLOSE_WINDOW, wxCloseEventHandler(TarvikFrame::OnQuit));

  LogoBitmap->SetBitmap(wxBitmap(tarvik_logo_xpm));

  // The optional exception-handler library is a Windows DLL that reports
  // crashes; the platform layer loads no libraries, so there is none to try.
}

TarvikFrame::~TarvikFrame() {
  Timer1.Stop();
  // The driver goes first: its components may still report to the view.
  pDriver.reset();
}

bool TarvikFrame::Initialise(int argc, char** argv) {
  if (!pDriver->Initialise(argc, argv)) return false;
  ShowGrid(1);
  for (int col : {1, 2, 8, 9}) Grid4->SetColSize(col, 80);
  for (int col = 3; col <= 7; col++) Grid4->SetColSize(col, 50);
  FitGridLabels(Grid4);  // its narrower columns now
  StatusBar1->SetStatusText("Status : Ready");
  return true;
}

wxGrid* TarvikFrame::Grid(int n) const {
  wxGrid* const grids[] = {nullptr, Grid1, Grid2, Grid3, Grid4, Grid5, Grid6, Grid7, Grid8};
  return n >= 1 && n <= 8 ? grids[n] : nullptr;
}

wxButton* TarvikFrame::Button(int n) const {
  wxButton* const buttons[] = {nullptr, Button1, Button2, Button3, Button4, Button5, Button6, Button7, Button8};
  return n >= 1 && n <= 8 ? buttons[n] : nullptr;
}

void TarvikFrame::FitButtonLabels() {
  // One size for all eight, the largest at which each button's own measure
  // of the width its label needs (the text and the button's border) stays
  // within the button, and the text's height within its face. (The height
  // the button asks for is the theme's smallest button, whatever the text.)
  wxFont font = Shrunk(TextFont(), [this](const wxFont& f) {
    for (int n = 1; n <= 8; n++) {
      wxButton* b = Button(n);
      b->SetFont(f);
      b->InvalidateBestSize();
      if (b->GetBestSize().x > b->GetSize().x ||
          !TextFits(b, b->GetLabel(), f, b->GetSize().x, b->GetSize().y - kButtonInset))
        return false;
    }
    return true;
  });
  for (int n = 1; n <= 8; n++) Button(n)->SetFont(font);
}

void TarvikFrame::ShowGrid(int n) {
  for (int i = 1; i <= 8; i++) Grid(i)->Move(0, i == n ? kGridTop : kGridAway);
}

// ---- TarvikView ----

void TarvikFrame::AddListLine(const char* text) {
  if (ListBox1->GetCount() >= kListLines) ListBox1->Delete(0);
  int n = ListBox1->Append(ToWx(text));
  ListBox1->EnsureVisible(n);
}

void TarvikFrame::SetGridCell(int grid, int row, int col, const char* text) {
  wxGrid* g = Grid(grid);
  if (!g || row < 0 || col < 0 || row >= g->GetNumberRows() || col >= g->GetNumberCols()) return;
  g->SetCellValue(row, col, ToWx(text));
}

void TarvikFrame::SetGridCellColour(int grid, int row, int col, unsigned char red, unsigned char green,
                                    unsigned char blue, unsigned char alpha) {
  wxGrid* g = Grid(grid);
  if (!g || row < 0 || col < 0 || row >= g->GetNumberRows() || col >= g->GetNumberCols()) return;
  g->SetCellBackgroundColour(row, col, wxColour(red, green, blue, alpha));
  g->RefreshBlock(row, col, row, col);
}

void TarvikFrame::SetTitle(const char* text) { wxFrame::SetTitle(ToWx(text)); }

void TarvikFrame::SetStatusText(const char* text) { StatusBar1->SetStatusText(ToWx(text)); }

void TarvikFrame::ShowCounters(unsigned int netTx, unsigned int netRx, unsigned int netTx2, unsigned int netRx2,
                               unsigned int comTx, unsigned int comRx) {
  // Counters run to 2^32 - 1 and are shown unsigned, so a large count never
  // reads as a negative number.
  struct {
    CounterText* label;
    unsigned int value;
  } const counters[] = {{NetTx, netTx}, {NetRx, netRx}, {NetTx2, netTx2}, {NetRx2, netRx2}, {DevTx, comTx},
                        {DevRx, comRx}};
  for (const auto& c : counters) {
    char text[16];
    snprintf(text, sizeof text, "%08u", c.value);
    c.label->SetLabel(text);  // repaints only a counter that moved
  }
}

void TarvikFrame::ShowModes(bool debugChecked, bool loggingChecked, bool loggingEnabled) {
  MenuDebug->Check(debugChecked);
  MenuLogging->Check(loggingChecked);
  MenuLogging->Enable(loggingEnabled);
}

bool TarvikFrame::ClaimInstance(const char* name) {
  // The lock lives in the desktop folder, which all programs of one session
  // share, as the system's named objects are per session; the headless
  // program takes the same lock, so the two kinds exclude each other.
  if (iCheck.Claim(PlatDesktopPath(), name) == TarvikInstanceLock::kFailed) {
    // No lock could be made (a name too long for a file): run rather than
    // end without a word.
    OutputDebugStringA("Tarvik: the single-instance lock could not be created");
    return true;
  }
  return iCheck.Held();
}

void TarvikFrame::ShowMessage(const char* text, const char* caption, int icon) {
  // TARVIK_MESSAGEBOX_LOG=<file> is for runs with nobody at the screen (the
  // tests): each box is appended to the file as a line "=== <caption> ==="
  // followed by its text, and the call returns as if OK had been pressed.
  const char* logPath = getenv(TARVIK_MESSAGEBOX_LOG_ENV);
  if (logPath && *logPath) {
    FILE* f = fopen(logPath, "a");
    if (f) {
      fprintf(f, "=== %s ===\n%s\n", caption, text);
      fclose(f);
    }
    return;
  }
  long style = wxOK | wxCENTRE | (icon == TARVIK_MSG_INFORMATION ? wxICON_INFORMATION : 0);
  wxMessageBox(ToWx(text), ToWx(caption), style, IsShown() ? this : nullptr);
}

void TarvikFrame::CloseWindow() {
  // Inside the running loop the close is made once the current handler has
  // returned (its sender gets its answer first); during start-up at once.
  if (wxTheApp && wxTheApp->IsMainLoopRunning())
    CallAfter([this] { Close(true); });
  else
    Close(true);
}

void TarvikFrame::Exit(int code) {
  // The instance lock goes with the process, as a named object of the system
  // would: exit runs no destructor of the window's, so it is released here
  // (a lock found held by another instance is left to it).
  iCheck.Release();
  // A timer with a thread of its own reaches into the toolkit's queue: it
  // ends before the process does.
  pDriver->StopTimers();
  pfnExit(code);
}

std::string TarvikFrame::AboutText() {
  char api[QBTOLDEV_API_VERSION_SIZE] = {};
  GetAPIVersion(api);
  char text[512];
  snprintf(text, sizeof text,
           "%s : Driver Application\n"
           "Application Version %s\n"
           "QBTOLDEV API Version %s\n"
           "Compiled : %s - %s\n"
           "%s\n"
           "Copyright (C) the %s developers",
           TARVIK_NAME, TARVIK_VERSION, api, __DATE__, __TIME__, TARVIK_NAME, TARVIK_NAME);
  return text;
}

// ---- handlers ----

void TarvikFrame::OnQuit(wxCloseEvent& event) {
  // Closedown ends the process; a second close while it runs (it waits for
  // the companions) has nothing left to do.
  if (bClosing) return;
  bClosing = true;
  pDriver->Closedown();
}

void TarvikFrame::OnMenuQuitSelected(wxCommandEvent& event) {
  if (bClosing) return;
  bClosing = true;
  pDriver->Closedown();
}

void TarvikFrame::OnMenuDiagnosticsSelected(wxCommandEvent& event) { pDriver->SetDebugMode(pDriver->DebugMode() ? 0 : 1); }

void TarvikFrame::OnMenuLoggingSelected(wxCommandEvent& event) {
  pDriver->SetLoggingMode(pDriver->LoggingMode() ? 0 : 1);
}

void TarvikFrame::OnClearListBoxSelected(wxCommandEvent& event) { ListBox1->Clear(); }

void TarvikFrame::OnClearCountsSelected(wxCommandEvent& event) { pDriver->ClearCounts(); }

void TarvikFrame::OnAbout(wxCommandEvent& event) {
  std::string text = AboutText();
  ShowMessage(text.c_str(), TARVIK_NAME " : About...", TARVIK_MSG_PLAIN);
}

void TarvikFrame::OnButton1Click(wxCommandEvent& event) { ShowGrid(1); }
void TarvikFrame::OnButton2Click(wxCommandEvent& event) { ShowGrid(2); }
void TarvikFrame::OnButton3Click(wxCommandEvent& event) { ShowGrid(3); }
void TarvikFrame::OnButton4Click(wxCommandEvent& event) { ShowGrid(4); }
void TarvikFrame::OnButton5Click(wxCommandEvent& event) { ShowGrid(5); }
void TarvikFrame::OnButton6Click(wxCommandEvent& event) { ShowGrid(6); }
void TarvikFrame::OnButton7Click(wxCommandEvent& event) { ShowGrid(7); }
void TarvikFrame::OnButton8Click(wxCommandEvent& event) { ShowGrid(8); }

// Left clicks on the grids are taken here, so the grids do not react to them.
void TarvikFrame::OnGrid1CellLeftClick(wxGridEvent& event) {}
void TarvikFrame::OnGrid2CellLeftClick(wxGridEvent& event) {}

void TarvikFrame::OnTimer1Trigger(wxTimerEvent& event) {}
