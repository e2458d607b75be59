/*
** A counter of the operator window: its digits centred on its spot, in the
** window's font and colours, drawn by the program itself.
**
** The toolkit's own label, set once a second for each counter that moved,
** lays the whole window out again (a new text may need another size) and
** runs its mnemonic handling each time: at rest that was about half of a
** driver's processor time. A counter keeps its size, so a new text here only
** repaints its own spot: one text layout, made once and given each new
** text, drawn on the toolkit's paint context (no drawing context is made).
*/
#ifndef TARVIK_COUNTER_H
#define TARVIK_COUNTER_H

#include <wx/window.h>

typedef struct _PangoLayout PangoLayout;

class CounterText : public wxWindow {
 public:
  CounterText(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos, const wxSize& size,
              const wxFont& font, const wxString& name);
  ~CounterText() override;

  // The text shown (GetLabel reads it back); the spot is repainted only
  // when it changes.
  void SetLabel(const wxString& text) override;

  // Like a label, a counter takes no focus.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  void OnPaint(wxPaintEvent& event);

  PangoLayout* pLayout = nullptr;
};

#endif
