/*
** TarvikApp: the driver program's application object. OnInit builds the
** operator window, runs the driver's start-up and shows the window; the
** toolkit's loop then carries every event, the platform layer's messages
** included.
*/
#ifndef TARVIK_TARVIKAPP_H
#define TARVIK_TARVIKAPP_H

#include <wx/app.h>

class TarvikApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
};

wxDECLARE_APP(TarvikApp);

// The toolkit's entry with this application: the windowed program.
int RunWindowed(int argc, char** argv);

#endif
