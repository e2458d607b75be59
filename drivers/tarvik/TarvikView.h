/*
** TarvikView: what the driver's logic asks of its window. The frame
** (TarvikMain) implements it with wxWidgets; the tests use a recording fake.
** Every call is made on the window thread, one handler at a time, and takes
** text that is already formatted: a view never formats outside text.
*/
#ifndef TARVIK_TARVIKVIEW_H
#define TARVIK_TARVIKVIEW_H

// Icons of ShowMessage.
#define TARVIK_MSG_PLAIN 0
#define TARVIK_MSG_INFORMATION 1

// Why start-up could not go on (StartFailed).
#define TARVIK_START_BAD_DEVICE 1      // the device number is missing or outside 1 to 999
#define TARVIK_START_RUNNING 2         // another instance holds this device argument
#define TARVIK_START_NO_INFODRIVER 3   // no infodriver answered the registration
#define TARVIK_START_NO_COMPANION 4    // a codec companion could not be found or started

class TarvikView {
 public:
  virtual ~TarvikView() {}

  // Appends one line to the diagnostics list; the list keeps the last 101
  // lines and scrolls to the newest.
  virtual void AddListLine(const char* text) = 0;
  // Grids 1 to 8; rows and columns from 0.
  virtual void SetGridCell(int grid, int row, int col, const char* text) = 0;
  virtual void SetGridCellColour(int grid, int row, int col, unsigned char red, unsigned char green,
                                 unsigned char blue, unsigned char alpha) = 0;
  virtual void SetTitle(const char* text) = 0;
  virtual void SetStatusText(const char* text) = 0;
  // The six counter boxes, as UpdateDialogCounters shows them.
  virtual void ShowCounters(unsigned int netTx, unsigned int netRx, unsigned int netTx2, unsigned int netRx2,
                            unsigned int comTx, unsigned int comRx) = 0;
  // The Tools menu: Diagnostics checked, Logging checked, Logging enabled.
  virtual void ShowModes(bool debugChecked, bool loggingChecked, bool loggingEnabled) = 0;
  // The single-instance guard: true when this process now holds the name
  // (no other live instance holds it). The program uses the toolkit's
  // instance checker; a fake answers as its test wants.
  virtual bool ClaimInstance(const char* name) = 0;
  // Start-up cannot go on, for this reason (TARVIK_START_...): told once,
  // before the message box that says so (if any) and the end. The window
  // has nothing to add to its message box; a program without one makes its
  // exit code of it.
  virtual void StartFailed(int reason) {}
  // A modal message box with an OK button; returns once it was closed.
  virtual void ShowMessage(const char* text, const char* caption, int icon) = 0;
  // Closes the window as the window's own close would: the frame's close
  // handler runs TarvikDriver::Closedown.
  virtual void CloseWindow() = 0;
  // Ends the process with this code (exit). A fake records it and returns;
  // the logic returns at once after calling it.
  virtual void Exit(int code) = 0;
};

#endif
