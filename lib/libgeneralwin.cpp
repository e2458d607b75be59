/*
** The general functions that need the window layer: process start and the
** panel-window functions. Kept apart from libgeneral.cpp so that programs
** using only the text and file functions do not link the window layer.
*/
#include <ctype.h>
#include <string.h>

#include <string>

#include "libdebug.h"
#include "libgeneral.h"

// Longest command line Execute takes, without the NUL.
#define EXECUTE_COMMAND_MAX 383

// The program part of a command line, split as process start splits it:
// blanks before it skipped, quotes anywhere in it removed, ended by a blank
// outside quotes.
static std::string ProgramOf(const char* command) {
  size_t i = strspn(command, " \t");
  std::string name;
  bool quoted = false;
  for (; command[i]; i++) {
    if (command[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (command[i] == ' ' || command[i] == '\t')) break;
    name += command[i];
  }
  return name;
}

int Execute(const char* command, int show) {
  if (!command) command = "";
  size_t length = strlen(command);
  if (length > EXECUTE_COMMAND_MAX) {
    // Cutting the command would start something else than was asked for.
    ODS("Create process error %d", (int)ERROR_FILENAME_EXCED_RANGE);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  char line[EXECUTE_COMMAND_MAX + 1];
  memcpy(line, command, length + 1);

  // A program named with its folder runs in that folder. Only the program's
  // own name is looked at: a folder in an argument says nothing about where
  // the program runs.
  std::string program = ProgramOf(line);
  size_t sep = program.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0) {
    std::string folder = program.substr(0, sep);
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:\tool.exe" runs in C:\ itself
    _chdir(folder.c_str());
  }

  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = (WORD)show;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE,
                      nullptr, nullptr, &si, &pi)) {
    int err = (int)GetLastError();
    if (err == 0) err = ERROR_GEN_FAILURE;  // never report a failed start as success
    ODS("Create process error %d", err);
    return err;
  }
  WaitForInputIdle(pi.hProcess, 1000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return 0;
}

void SetForegroundWindowEx(HWND window) {
  // The layer has no input queues to attach and no z-order to set: bringing
  // the window forward and giving it the focus is all there is to do.
  SetForegroundWindow(window);
  SetFocus(window);
}

// The title of a program's panel window: "NAME____.nnn". False for a path
// without a folder.
static bool PanelTitle(const char* path, int number, char* title, size_t size) {
  if (!path) return false;
  const char* slash = strrchr(path, '\\');
  if (!slash) return false;
  std::string name(slash + 1);
  name = name.substr(0, name.find('.'));
  name += "__________";
  for (char& c : name) c = (char)toupper((unsigned char)c);
  name.resize(8);
  int n = snprintf(title, size, "%s.%03d", name.c_str(), number);
  return n > 0 && (size_t)n < size;
}

bool BringApplCorePanelToTop(const char* path, int number) {
  char title[32];
  if (!PanelTitle(path, number, title, sizeof title)) return false;
  HWND hwnd = FindWindowA(nullptr, title);
  if (!hwnd) return false;
  BringWindowToTop(hwnd);
  return true;
}

bool DismissApplCorePanel(const char* path, int number) {
  char title[32];
  if (!PanelTitle(path, number, title, sizeof title)) return false;
  HWND hwnd = FindWindowA(nullptr, title);
  if (!hwnd) return false;
  SendMessageA(hwnd, WM_CLOSE, 0, 0);
  return true;
}
