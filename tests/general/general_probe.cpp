// A small program for the process-start and panel-window tests. It records
// the current folder it was started in (in "c:\probe_<title>.txt"), opens a
// hidden window with the title given as its first argument, and runs until
// that window is sent WM_CLOSE. It opens the window only after a short pause,
// so a starter that does not wait for it to become idle would not find it.
// A watchdog ends it after a minute in case no test closes it.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <windows.h>

static LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "GENERAL_PROBE";
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    _Exit(3);
  }).detach();

  char cwd[1024];
  if (!_getcwd(cwd, (int)sizeof cwd)) return 1;
  char record[512];
  snprintf(record, sizeof record, "c:\\probe_%s.txt", title);
  FILE* f = win_fopen(record, "w");
  if (!f) return 1;
  fprintf(f, "%s", cwd);
  fclose(f);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  WNDCLASSA wc = {};
  wc.lpfnWndProc = ProbeProc;
  wc.lpszClassName = "GeneralProbe";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "GeneralProbe", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) return 2;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}
