/*
** The platform layer's messages in the toolkit's own loop.
*/
#ifndef TARVIK_LOOP_H
#define TARVIK_LOOP_H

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

#endif
