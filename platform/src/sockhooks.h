/* Internal: lets the notification parts of the socket layer forget a socket
** when closesocket closes it. */
#ifndef TARVIK_PLATFORM_SOCKHOOKS_H
#define TARVIK_PLATFORM_SOCKHOOKS_H

namespace plat {

// Registers fn to be called with each socket that closesocket is about to
// close (before the descriptor is released). Registering twice is harmless.
void AddSocketCloseHook(void (*fn)(int sock));

// How many times the window-message socket monitor has woken up since the
// process started (for tests that check it does not spin).
unsigned long SocketMonitorRounds();

}  // namespace plat

#endif
