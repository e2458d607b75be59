/*
** A counter of the operator window, drawn by the program (see the header).
*/
#include "TarvikCounter.h"

#include <pango/pangocairo.h>

#include <wx/dcclient.h>
#include <wx/fontutil.h>
#include <wx/stattext.h>

CounterText::CounterText(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos,
                         const wxSize& size, const wxFont& font, const wxString& name) {
  // Everything on the spot is painted here, background included.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, pos, size, wxBORDER_NONE, name);
  // The colours of a label of the toolkit's on this window.
  SetOwnBackgroundColour(parent->GetBackgroundColour());
  SetOwnForegroundColour(wxStaticText::GetClassDefaultAttributes().colFg);
  SetOwnFont(font);
  // The toolkit's text context of this window: the screen's resolution and
  // font settings, as a label of the toolkit's would have them.
  pLayout = pango_layout_new(GTKGetPangoDefaultContext());
  pango_layout_set_font_description(pLayout, font.GetNativeFontInfo()->description);
  Bind(wxEVT_PAINT, &CounterText::OnPaint, this);
  SetLabel(text);
}

CounterText::~CounterText() {
  if (pLayout) g_object_unref(pLayout);
}

void CounterText::SetLabel(const wxString& text) {
  if (text == GetLabel()) return;
  wxWindow::SetLabel(text);
  pango_layout_set_text(pLayout, text.utf8_str(), -1);
  Refresh(false);
}

void CounterText::OnPaint(wxPaintEvent&) {
  cairo_t* cr = GTKPaintContext();
  if (!cr) {
    wxPaintDC dc(this);  // no context to draw on: the paint is only taken
    return;
  }
  const wxColour bg = GetBackgroundColour();
  const wxColour fg = GetForegroundColour();
  const wxSize size = GetClientSize();
  cairo_save(cr);
  cairo_set_source_rgb(cr, bg.Red() / 255.0, bg.Green() / 255.0, bg.Blue() / 255.0);
  cairo_rectangle(cr, 0, 0, size.x, size.y);
  cairo_fill(cr);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(pLayout, &w, &h);
  cairo_move_to(cr, (size.x - w) / 2, (size.y - h) / 2);
  cairo_set_source_rgb(cr, fg.Red() / 255.0, fg.Green() / 255.0, fg.Blue() / 255.0);
  pango_cairo_show_layout(cr, pLayout);
  cairo_restore(cr);
}
