/*
** The platform layer's messages in the toolkit's own loop.
**
** The layer could also wake the window thread from a watcher thread of its
** own (PlatSetWakeHook), but then every arrival costs that thread's wake-up,
** a hand-over and a wake-up of the loop. The toolkit's loop polls
** descriptors anyway, so it polls the layer's as well.
*/
#include "TarvikLoop.h"

#include <glib-unix.h>
#include <glib.h>

#include <windows.h>

namespace {

guint g_sourceId = 0;

gboolean OnMessages(gint, GIOCondition, gpointer) {
  PlatHandlePending();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool AttachMessagesToLoop() {
  if (g_sourceId) return true;
  int fd = PlatMessageFd();
  if (fd < 0) return false;
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  // The toolkit runs its queued calls and idle work at G_PRIORITY_LOW; the
  // messages share that priority, so a burst of them can neither hold off
  // the window's drawing nor be held off by the timers' queued ticks.
  g_source_set_priority(source, G_PRIORITY_LOW);
  // While a handler runs, a loop it runs itself must not handle the next
  // message (GLib's default, stated here because it matters).
  g_source_set_can_recurse(source, FALSE);
  g_source_set_callback(source, G_SOURCE_FUNC(OnMessages), nullptr, nullptr);
  g_sourceId = g_source_attach(source, nullptr);
  g_source_unref(source);
  return g_sourceId != 0;
}

void DetachMessagesFromLoop() {
  if (!g_sourceId) return;
  g_source_remove(g_sourceId);
  g_sourceId = 0;
}
