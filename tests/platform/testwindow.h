/*
** A hidden window for the platform tests whose messages go to a lambda,
** kept the way the components keep their objects: the pointer travels in
** the creation parameters and lives in the window's extra bytes at 0.
*/
#ifndef TARVIK_TESTS_TESTWINDOW_H
#define TARVIK_TESTS_TESTWINDOW_H

#include <windows.h>

#include <functional>
#include <string>

class TestWindow {
 public:
  // Returns true when it handled the message (result in *result).
  using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)>;

  explicit TestWindow(const char* title, Handler handler = nullptr) : handler_(std::move(handler)) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.cbWndExtra = 4;  // as the components ask for it
    wc.lpszClassName = "TvkTestWindow";
    RegisterClassExA(&wc);
    hwnd_ = CreateWindowExA(0, "TvkTestWindow", title, 0, 0, 0, 100, 100, nullptr, nullptr, GetModuleHandleA(nullptr),
                            this);
  }
  ~TestWindow() {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void SetHandler(Handler h) { handler_ = std::move(h); }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      return 0;
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(hwnd, 0));
    LRESULT result = 0;
    if (self && self->handler_ && self->handler_(hwnd, msg, wParam, lParam, &result)) return result;
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }

  HWND hwnd_ = nullptr;
  Handler handler_;
};

#endif
