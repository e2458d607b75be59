/*
** A wxWidgets program for the platform tests: its main thread runs the
** toolkit's loop and owns a hidden window of the platform layer, reached
** through the wake-up hook (wired to CallAfter). Argument: the window title.
** It prints "ready <hwnd>" once the loop runs, and "thread-send <result>"
** when one of its own threads has had its answer (see kMsgThreadSend).
*/
#include <wx/wx.h>

#include <windows.h>

#include <thread>

#include "peer_proto.h"

namespace {

HWND g_hwnd = nullptr;
std::thread g_sender;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case peer::kMsgAdd:
      return (LRESULT)(wParam + (WPARAM)lParam);
    case peer::kMsgBounce:
      return peer::Bounce(hwnd, wParam, lParam);
    case peer::kMsgWhere:
      return (LRESULT)GetCurrentThreadId();
    case peer::kMsgThreadSend:
      // As the driver's timer threads do: another thread sends a WM_COPYDATA
      // naming the main thread's window (wParam) as the one to answer to;
      // the answer arrives there, through the hook, while that thread waits.
      if (!g_sender.joinable()) {
        HWND target = reinterpret_cast<HWND>(wParam);
        g_sender = std::thread([target] {
          char text[] = "from another thread";
          COPYDATASTRUCT cds{1, sizeof text, text};
          LRESULT r = SendMessageA(target, WM_COPYDATA, reinterpret_cast<WPARAM>(g_hwnd), (LPARAM)&cds);
          printf("thread-send %ld\n", (long)r);
          fflush(stdout);
        });
      }
      return 1;
    case peer::kMsgQuit:
      wxTheApp->CallAfter([] { wxTheApp->GetTopWindow()->Close(true); });
      return 1;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

class PeerApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) return false;
    std::string title = argv[1].ToStdString();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "platform wx peer");
    frame->Show();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = 4;
    wc.lpszClassName = "TvkWxPeer";
    RegisterClassExA(&wc);
    g_hwnd = CreateWindowExA(0, "TvkWxPeer", title.c_str(), 0, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleA(nullptr),
                             nullptr);
    if (!g_hwnd) return false;
    PlatSetWakeHook([](void* app) { static_cast<wxApp*>(app)->CallAfter([] { PlatHandlePending(); }); }, this);
    CallAfter([] {
      PlatSignalInputIdle();
      printf("ready %lu\n", (unsigned long)(uintptr_t)g_hwnd);
      fflush(stdout);
    });
    return true;
  }
  int OnExit() override {
    PlatSetWakeHook(nullptr, nullptr);
    if (g_sender.joinable()) g_sender.join();
    DestroyWindow(g_hwnd);
    return 0;
  }
};

wxIMPLEMENT_APP(PeerApp);
