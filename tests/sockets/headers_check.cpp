// Compiled, never run: winsock2.h first, then the GUI toolkit's and the
// HTTP library's headers, as the driver and the infodriver host include
// them. None of their names may be changed by the layer's header (the
// layer's socket calls come in through the link, not through macros), so
// members and functions called send, recv, accept or connect with any
// number of arguments stay what they are.
#include <winsock2.h>

#include <httplib.h>
#include <wx/wx.h>

namespace {

struct Named {
  int send(int a, int b) { return a + b; }
  int recv() { return 0; }
  int accept(const char*) { return 1; }
  int connect(int, int, int, int, int) { return 2; }
};

}  // namespace

int HeadersCheck() {
  Named n;
  httplib::Client client("127.0.0.1", 1);
  wxString text("x");
  return n.send(1, 2) + n.recv() + n.accept("a") + n.connect(1, 2, 3, 4, 5) + (int)text.length() +
         (client.is_valid() ? 1 : 0);
}
