// A child process for the file tests: reports the current Windows folder it
// starts in, or writes a run of profile keys while another process does the
// same to the same file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "cwd") == 0) {
    char buf[1024];
    if (!_getcwd(buf, (int)sizeof buf)) return 1;
    printf("%s\n", buf);
    return 0;
  }
  if (argc == 6 && strcmp(argv[1], "write") == 0) {
    // write FILE SECTION PREFIX COUNT: keys PREFIX0 .. PREFIX<COUNT-1>, value = index.
    int count = atoi(argv[5]);
    for (int i = 0; i < count; i++) {
      char key[64], value[16];
      snprintf(key, sizeof key, "%s%d", argv[4], i);
      snprintf(value, sizeof value, "%d", i);
      if (!WritePrivateProfileStringA(argv[3], key, value, argv[2])) {
        fprintf(stderr, "write %s failed: %lu\n", key, (unsigned long)GetLastError());
        return 1;
      }
    }
    return 0;
  }
  fprintf(stderr, "usage: files_probe cwd | write FILE SECTION PREFIX COUNT\n");
  return 2;
}
