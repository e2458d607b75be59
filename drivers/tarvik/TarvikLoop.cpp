/*
** The platform layer's messages, and other descriptors (the driver's
** timers), in the toolkit's own loop.
**
** The layer could also wake the window thread from a watcher thread of its
** own (PlatSetWakeHook), but then every arrival costs that thread's wake-up,
** a hand-over and a wake-up of the loop. The toolkit's loop polls
** descriptors anyway, so it polls the layer's as well.
*/
#include "TarvikLoop.h"

#include <glib-unix.h>
#include <glib.h>

#include <map>

#include <windows.h>

namespace {

guint g_sourceId = 0;
std::map<int, guint> g_watches;  // fd -> source, for WatchInLoop

gboolean OnMessages(gint, GIOCondition, gpointer) {
  PlatHandlePending();
  return G_SOURCE_CONTINUE;
}

gboolean OnWatched(gint, GIOCondition, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void FreeWatched(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A source at the messages' priority that never runs inside a nested loop
// of its own handler.
guint AttachSource(int fd, GSourceFunc fn, gpointer data, GDestroyNotify free) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_can_recurse(source, FALSE);
  g_source_set_callback(source, fn, data, free);
  guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

}  // namespace

bool AttachMessagesToLoop() {
  if (g_sourceId) return true;
  int fd = PlatMessageFd();
  if (fd < 0) return false;
  // The toolkit runs its queued calls and idle work at G_PRIORITY_LOW; the
  // messages share that priority, so a burst of them can neither hold off
  // the window's drawing nor be held off by the timers' ticks. While a
  // handler runs, a loop it runs itself must not handle the next message
  // (GLib's default, stated where the source is made because it matters).
  g_sourceId = AttachSource(fd, G_SOURCE_FUNC(OnMessages), nullptr, nullptr);
  return g_sourceId != 0;
}

void DetachMessagesFromLoop() {
  if (!g_sourceId) return;
  g_source_remove(g_sourceId);
  g_sourceId = 0;
}

bool WatchInLoop(int fd, std::function<void()> fn) {
  auto it = g_watches.find(fd);
  if (it != g_watches.end()) {
    g_source_remove(it->second);
    g_watches.erase(it);
  }
  if (!fn || fd < 0) return fd >= 0;
  guint id = AttachSource(fd, G_SOURCE_FUNC(OnWatched), new std::function<void()>(std::move(fn)), FreeWatched);
  if (!id) return false;
  g_watches[fd] = id;
  return true;
}
