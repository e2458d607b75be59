/*
** TarvikFrame: the driver's operator window. A fixed-size frame laid out in
** absolute pixels: the logo, the network and device counters, eight buttons
** that choose which of the eight grids is in view, the diagnostics list, the
** menus and a one-field status bar. It owns the driver's logic
** (TarvikDriver) and is its view: everything the logic shows arrives through
** the TarvikView calls below, on the window thread.
*/
#ifndef TARVIK_TARVIKMAIN_H
#define TARVIK_TARVIKMAIN_H

#include <memory>
#include <string>

#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/timer.h>

#include "TarvikCounter.h"
#include "TarvikDriver.h"
#include "TarvikInstance.h"
#include "TarvikView.h"

class wxButton;
class wxListBox;
class wxMenuItem;
class wxStaticBitmap;
class wxStaticBox;
class wxStaticText;
class wxStatusBar;

// The program's environment setting that turns message boxes into lines in a
// file, for runs without anyone at the screen (see TarvikFrame::ShowMessage).
#define TARVIK_MESSAGEBOX_LOG_ENV "TARVIK_MESSAGEBOX_LOG"

class TarvikFrame : public wxFrame, public TarvikView {
 public:
  TarvikFrame(wxWindow* parent, wxWindowID id = -1);
  ~TarvikFrame() override;

  // The driver's start-up with the program's arguments and, when it
  // completes, the window's own end-of-start-up settings (Grid1 in view,
  // Grid4's column widths, "Status : Ready"). False when start-up ended.
  bool Initialise(int argc, char** argv);
  TarvikDriver* Driver() { return pDriver.get(); }

  // Grids and buttons by number, 1 to 8 (null outside).
  wxGrid* Grid(int n) const;
  wxButton* Button(int n) const;

  // How Exit ends the process. The program sets a function that detaches
  // the platform layer from the toolkit first; tests record the call.
  static void (*pfnExit)(int code);

  // Window ids, a fresh one each from the toolkit.
  static const long ID_GRID1, ID_GRID2, ID_GRID3, ID_GRID4, ID_GRID5, ID_GRID6, ID_GRID7, ID_GRID8;
  static const long ID_BUTTON1, ID_BUTTON2, ID_BUTTON3, ID_BUTTON4, ID_BUTTON5, ID_BUTTON6, ID_BUTTON7, ID_BUTTON8;
  static const long ID_NETGROUPBOX, ID_DEVGROUPBOX, ID_LOGOBITMAP, ID_LISTBOX1, ID_VERTICALSHIM;
  static const long ID_STATICTEXT1, ID_STATICTEXT2, ID_STATICTEXT3, ID_STATICTEXT4, ID_STATICTEXT5, ID_STATICTEXT6;
  static const long ID_NETTX, ID_NETRX, ID_DEVTX, ID_DEVRX;
  static const long ID_NETTXLABEL, ID_NETRXLABEL, ID_DEVTXLABEL, ID_DEVRXLABEL;
  static const long idMenuQuit, IDM_DEBUG, IDM_LOGGING, IDM_CLEARLIST, IDM_CLEARCOUNTS, idMenuAbout;
  static const long ID_STATUSBAR1, ID_TIMER1;

  // ---- TarvikView ----
  using wxFrame::SetStatusText;
  using wxFrame::SetTitle;
  void AddListLine(const char* text) override;
  void SetGridCell(int grid, int row, int col, const char* text) override;
  void SetGridCellColour(int grid, int row, int col, unsigned char red, unsigned char green, unsigned char blue,
                         unsigned char alpha) override;
  void SetTitle(const char* text) override;
  void SetStatusText(const char* text) override;
  void ShowCounters(unsigned int netTx, unsigned int netRx, unsigned int netTx2, unsigned int netRx2,
                    unsigned int comTx, unsigned int comRx) override;
  void ShowModes(bool debugChecked, bool loggingChecked, bool loggingEnabled) override;
  bool ClaimInstance(const char* name) override;
  void ShowMessage(const char* text, const char* caption, int icon) override;
  void CloseWindow() override;
  void Exit(int code) override;

  // The About box's text, line by line.
  static std::string AboutText();
  // The lock file name that stands for an instance name (see ClaimInstance).
  static std::string InstanceLockName(const char* name) { return TarvikInstanceLock::FileName(name); }

  // Controls (owned by the window tree).
  wxGrid* Grid1 = nullptr;
  wxGrid* Grid2 = nullptr;
  wxGrid* Grid3 = nullptr;
  wxGrid* Grid4 = nullptr;
  wxGrid* Grid5 = nullptr;
  wxGrid* Grid6 = nullptr;
  wxGrid* Grid7 = nullptr;
  wxGrid* Grid8 = nullptr;
  wxButton* Button1 = nullptr;
  wxButton* Button2 = nullptr;
  wxButton* Button3 = nullptr;
  wxButton* Button4 = nullptr;
  wxButton* Button5 = nullptr;
  wxButton* Button6 = nullptr;
  wxButton* Button7 = nullptr;
  wxButton* Button8 = nullptr;
  wxStaticBox* NetGroupBox = nullptr;
  wxStaticBox* DevGroupBox = nullptr;
  CounterText* NetTx = nullptr;
  CounterText* NetRx = nullptr;
  CounterText* NetTx2 = nullptr;
  CounterText* NetRx2 = nullptr;
  CounterText* DevTx = nullptr;
  CounterText* DevRx = nullptr;
  wxStaticText* StaticText1 = nullptr;
  wxStaticText* StaticText2 = nullptr;
  wxStaticText* StaticText3 = nullptr;
  wxStaticText* StaticText4 = nullptr;
  wxStaticText* NetTxLabel = nullptr;
  wxStaticText* NetRxLabel = nullptr;
  wxStaticText* DeviceTxLabel = nullptr;
  wxStaticText* DeviceRxLabel = nullptr;
  wxStaticText* VerticalShim = nullptr;
  wxListBox* ListBox1 = nullptr;
  wxStaticBitmap* LogoBitmap = nullptr;
  wxStatusBar* StatusBar1 = nullptr;
  wxMenuItem* MenuDebug = nullptr;
  wxMenuItem* MenuLogging = nullptr;
  wxMenuItem* MenuItem5 = nullptr;
  wxMenuItem* MenuItem6 = nullptr;
  wxTimer Timer1;

 private:
  // Puts grid n at the top of the grid area and the others out of view.
  void ShowGrid(int n);
  // The buttons' font: as large as lets every label show whole on its
  // fixed face.
  void FitButtonLabels();

  void OnQuit(wxCloseEvent& event);
  void OnMenuQuitSelected(wxCommandEvent& event);
  void OnMenuDiagnosticsSelected(wxCommandEvent& event);
  void OnMenuLoggingSelected(wxCommandEvent& event);
  void OnClearListBoxSelected(wxCommandEvent& event);
  void OnClearCountsSelected(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnButton1Click(wxCommandEvent& event);
  void OnButton2Click(wxCommandEvent& event);
  void OnButton3Click(wxCommandEvent& event);
  void OnButton4Click(wxCommandEvent& event);
  void OnButton5Click(wxCommandEvent& event);
  void OnButton6Click(wxCommandEvent& event);
  void OnButton7Click(wxCommandEvent& event);
  void OnButton8Click(wxCommandEvent& event);
  void OnGrid1CellLeftClick(wxGridEvent& event);
  void OnGrid2CellLeftClick(wxGridEvent& event);
  void OnTimer1Trigger(wxTimerEvent& event);

  std::unique_ptr<TarvikDriver> pDriver;
  // The single-instance guard, shared with the headless program.
  TarvikInstanceLock iCheck;
  bool bClosing = false;
};

#endif
