/*
** The driver program's entry: `tarvik N` runs the driver of device N with its
** window, as the control system starts it; `tarvik --headless N` runs it
** without one, for a service manager; `--help` and `--version` answer on
** standard output. The options are looked at before anything else happens,
** so the last three need no display and leave the desktop alone.
*/
#include <stdio.h>
#include <string.h>

#include "TarvikDriver.h"
#include "TarvikHeadless.h"
#include "qbtoldev.h"

#ifdef TARVIK_WITH_WINDOW
#include "TarvikApp.h"  // RunWindowed: the toolkit's entry with the operator window
#endif

namespace {

const char kUsage[] =
    "Usage: tarvik N               the driver of device N (1 to 999) with its window\n"
    "       tarvik --headless N    the driver of device N without a window, for a service manager\n"
    "       tarvik --help          this text\n"
    "       tarvik --version       the version\n"
    "\n"
    "The driver registers with the infodriver on its desktop, starts its two codec\n"
    "companions (DIVeviv, found beside it) and keeps the device's 4096 slots and\n"
    "the console in step over the router link (SW-P-08) and the Ember link. Its\n"
    "settings are in the device profile DEV_NNN.INI; TARVIK_DESKTOP names the\n"
    "desktop folder and TARVIK_DRIVES the folder of the drive letters.\n"
    "\n"
    "Without a window the driver needs no display. It writes each line of the\n"
    "window's list to standard output and each message the window would show in\n"
    "a box to standard error, one line each, with the UTC time and the device\n"
    "number in front. It ends on SIGTERM or SIGINT, or when the infodriver asks\n"
    "it to close, with code 0; when it cannot start, with one of these codes:\n"
    "\n"
    "  2  the command line is not understood\n"
    "  3  the device number is missing or outside 1 to 999\n"
    "  4  another instance (windowed or not) runs for this device argument\n"
    "  5  no infodriver answered the registration\n"
    "  6  the codec companion program (DIVeviv) cannot be found\n"
    "  7  the device profile cannot be read and written\n"
    "  8  a codec companion was started but its window did not come in time\n"
    "  1  another failure\n"
    "\n"
    "A restart cannot mend 2, 3, 6 or 7: the unit tarvik@.service does not\n"
    "restart the driver after them (RestartPreventExitStatus). After 4, 5 and 8\n"
    "it tries again: the other instance may end, the infodriver may start, a\n"
    "busy machine may have calmed down.\n"
    "The windowed program tells its start-up errors in a message box and ends\n"
    "with code 0, as the control system expects.\n";

}  // namespace

int main(int argc, char** argv) {
  const char* first = argc > 1 ? argv[1] : "";
  if (strcmp(first, "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (strcmp(first, "--version") == 0) {
    printf("%s %s (device API %s)\n", TARVIK_NAME, TARVIK_VERSION, QBTOLDEV_API_VERSION_TEXT);
    return 0;
  }
  if (strcmp(first, "--headless") == 0) return RunHeadless(argv[0], argc > 2 ? argv[2] : nullptr);
  if (strncmp(first, "--", 2) == 0 && first[2]) {
    fprintf(stderr, "tarvik: unknown option %s\n%s", first, kUsage);
    return TARVIK_EXIT_USAGE;
  }
#ifdef TARVIK_WITH_WINDOW
  return RunWindowed(argc, argv);
#else
  fprintf(stderr, "tarvik: this build has no window; run the driver as: tarvik --headless N\n");
  return TARVIK_EXIT_USAGE;
#endif
}
