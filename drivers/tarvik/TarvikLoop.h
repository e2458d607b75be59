/*
** The platform layer's messages, and other descriptors, in the toolkit's own
** loop.
*/
#ifndef TARVIK_LOOP_H
#define TARVIK_LOOP_H

#include <functional>

// Lets the toolkit's event loop (the main loop of the calling thread's
// default context) watch the layer's wait descriptor of the calling thread
// and hand it what arrives (PlatHandlePending). The messages are handled at
// the toolkit's idle priority, as its queued calls are, and never inside a
// nested loop that one of their own handlers runs (a message box, say): those
// wait until the handler has returned. Returns false when the layer has no
// descriptor for the thread. Call it again after a detach; twice is harmless.
bool AttachMessagesToLoop();

// Stops the watch; messages then wait for PlatHandlePending to be called
// some other way.
void DetachMessagesFromLoop();

// Lets the same loop call fn whenever fd is readable, at the same priority
// and with the same rule for nested loops; a null fn ends the watch of fd
// (before fd is closed: a closed descriptor would wake the loop for ever).
// Returns false when the loop could not take it.
bool WatchInLoop(int fd, std::function<void()> fn);

#endif
