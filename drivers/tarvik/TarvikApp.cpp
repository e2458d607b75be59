/*
** The driver program's entry and application object.
*/
#include "TarvikApp.h"

#include <stdio.h>
#include <stdlib.h>

#include <wx/image.h>

#include <windows.h>

#include "TarvikMain.h"

namespace {

// The platform layer wakes the window thread from a thread of its own when
// a message arrives for it; the toolkit then handles the messages in its loop.
void Wake(void* app) {
  static_cast<wxApp*>(app)->CallAfter([] { PlatHandlePending(); });
}

// The driver ends the process with exit (from inside a handler). The layer's
// watcher thread must not reach into the toolkit while the process ends.
void EndProcess(int code) {
  PlatSetWakeHook(nullptr, nullptr);
  fflush(nullptr);
  exit(code);
}

}  // namespace

bool TarvikApp::OnInit() {
  wxInitAllImageHandlers();
  PlatSetWakeHook(Wake, this);
  TarvikFrame::pfnExit = EndProcess;

  TarvikFrame* frame = new TarvikFrame(nullptr, -1);
  // The arguments as the command line gave them.
  char** args = argv;
  frame->Initialise(argc, args);
  frame->Show();
  SetTopWindow(frame);
  // Whoever started the program and waits for it to take input may go on.
  CallAfter([] { PlatSignalInputIdle(); });
  return true;
}

int TarvikApp::OnExit() {
  PlatSetWakeHook(nullptr, nullptr);
  return wxApp::OnExit();
}

wxIMPLEMENT_APP(TarvikApp);
