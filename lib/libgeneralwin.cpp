/*
** The general functions that need the window layer: process start and the
** panel-window functions. Kept apart from libgeneral.cpp so that programs
** using only the text and file functions do not link the window layer.
*/
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "libdebug.h"
#include "libgeneral.h"

// Longest command line Execute takes, without the NUL.
#define EXECUTE_COMMAND_MAX 383

// The program part of a command line, split as process start splits it:
// blanks before it skipped, quotes anywhere in it removed, ended by a blank
// outside quotes. end is where the rest of the command line starts.
namespace {
struct ProgramPart {
  std::string name;
  size_t end;
};
}  // namespace

static ProgramPart ProgramOf(const char* command) {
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
  return {name, i};
}

static bool EndsWithExe(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

int Execute(const char* command, int show) {
  if (!command) command = "";
  size_t length = strlen(command);
  if (length > EXECUTE_COMMAND_MAX) {
    // Cutting the command would start something else than was asked for.
    ODS("Create process error %d", (int)ERROR_FILENAME_EXCED_RANGE);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  std::string line(command);

  ProgramPart program = ProgramOf(command);
  size_t sep = program.name.find_last_of("\\/");
  if (sep != std::string::npos) {
    // A program named with its folder runs in that folder. Only the program's
    // own name is looked at: a folder in an argument says nothing about where
    // the program runs.
    if (sep > 0) {
      std::string folder = program.name.substr(0, sep);
      if (folder.size() == 2 && folder[1] == ':') folder += '\\';  // "C:\tool.exe" runs in C:\ itself
      _chdir(folder.c_str());
    }
    // Process start takes native paths: a program named with a folder is a
    // Windows path on the drive root (mapped after the folder change, so a
    // relative one means what it would on Windows). Our programs carry no
    // ".exe"; the name without it is looked up in any letter case here.
    std::string name = program.name;
    if (EndsWithExe(name) && _access(name.c_str(), 0) != 0) {
      std::string bare = name.substr(0, name.size() - 4);
      if (_access(bare.c_str(), 0) == 0) name = bare;
    }
    char native[4096];
    if (!PlatPathToNative(name.c_str(), native, sizeof native)) {
      ODS("Create process error %d", (int)ERROR_INVALID_NAME);
      return ERROR_INVALID_NAME;
    }
    line = "\"" + std::string(native) + "\"" + (command + program.end);
  }
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back(0);

  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = (WORD)show;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE,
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
