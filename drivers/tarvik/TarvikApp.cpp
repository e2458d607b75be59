/*
** The windowed driver's application object, and the toolkit's entry that
** the program's main (TarvikProgram.cpp) hands the windowed start to.
*/
#include "TarvikApp.h"

#include <stdio.h>
#include <stdlib.h>

#include <wx/event.h>
#include <wx/image.h>

#include <windows.h>

#include "TarvikLoop.h"
#include "TarvikMain.h"

namespace {

// The driver ends the process with exit (from inside a handler).
void EndProcess(int code) {
  DetachMessagesFromLoop();
  fflush(nullptr);
  exit(code);
}

}  // namespace

bool TarvikApp::OnInit() {
  wxInitAllImageHandlers();
  // The toolkit's idle pass after each wake-up would send idle and update-UI
  // events to every control of the frame; none of them handles either, so
  // only windows that ask for them get them.
  wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
  wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
  // The toolkit's loop watches the layer's messages for this thread itself.
  if (!AttachMessagesToLoop()) {
    fprintf(stderr, "tarvik: the window messages cannot reach the window thread\n");
    return false;
  }
  TarvikFrame::pfnExit = EndProcess;

  TarvikFrame* frame = new TarvikFrame(nullptr, -1);
  // The arguments as the command line gave them.
  char** args = argv;
  // SIGTERM and SIGINT (a service manager's stop, Ctrl-C in a terminal)
  // close the program as Quit does, so its companions end with it: taken
  // by start-up just before it lists Ready.
  frame->Driver()->CloseOnStopSignalsWhenReady();
  frame->Initialise(argc, args);
  frame->Show();
  SetTopWindow(frame);
  // Whoever started the program and waits for it to take input may go on.
  CallAfter([] { PlatSignalInputIdle(); });
  return true;
}

int TarvikApp::OnExit() {
  DetachMessagesFromLoop();
  return wxApp::OnExit();
}

wxIMPLEMENT_APP_NO_MAIN(TarvikApp);

int RunWindowed(int argc, char** argv) { return wxEntry(argc, argv); }
