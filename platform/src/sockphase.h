/*
** Internal: the life of a TCP socket under WSAAsyncSelect, as far as its
** notifications go, in one place.
**
**   Fresh        not looked at yet under the selection
**   Unconnected  seen neither connected nor connecting; a connect or listen
**                may still come from outside the layer, so a socket selected
**                for FD_CONNECT or FD_ACCEPT is looked at every so often
**   Connecting   a connect has started; its outcome is not reported yet
**   Connected    FD_READ, FD_WRITE and FD_CLOSE as they come
**   Failed       a connect failed (FD_CONNECT told it, or the application's
**                own call did); nothing happens until it connects again
**   Closed       FD_CLOSE is behind us
**
** NextPhase decides, from the phase and one look at the socket, the next
** phase and the FD_CONNECT and FD_CLOSE that go with the change;
** PhaseAfterConnect does the same for the application's connect. Nothing
** else changes a phase. FD_READ, FD_WRITE and FD_ACCEPT are not part of the
** life: they follow Winsock's re-enabling rules in wsaasync.cpp.
*/
#ifndef TARVIK_PLATFORM_SOCKPHASE_H
#define TARVIK_PLATFORM_SOCKPHASE_H

#include <functional>

namespace plat {

enum class SockPhase { kFresh, kUnconnected, kConnecting, kConnected, kFailed, kClosed };

const char* PhaseName(SockPhase phase);

// One look at a TCP socket that is not listening.
struct TcpSeen {
  int state = -1;             // TCP_* state from TCP_INFO; -1 when it could not be read
  bool wasConnected = false;  // the connection existed at some time
  bool peerClosed = false;    // closed by the peer, reset or gone
  int inq = 0;                // bytes waiting to be read
};

// What follows a look.
struct SockStep {
  SockPhase next = SockPhase::kFresh;
  bool connectNote = false;  // FD_CONNECT is due, with connectError (a Windows code; 0: connected)
  int connectError = 0;
  bool closeNote = false;  // FD_CLOSE is due, with closeError
  int closeError = 0;
  bool writeOwed = false;  // a connection was just made: FD_WRITE is owed
  bool idle = false;       // to be looked at every so often
  bool closeHeld = false;  // the peer has closed; FD_CLOSE waits until the data has been read
};

// The socket's pending error (an errno value; 0 for none), read when a
// decision needs it. keep: the layer keeps it for the application's next
// recv or send, which would have failed with it.
using TakeError = std::function<int(bool keep)>;

// selected: the selected events. connectError: the errno of a connect that
// was refused at once, 0 otherwise. connectUnderWay: an application's
// connect call has not returned yet (its outcome is its own to record).
SockStep NextPhase(SockPhase phase, const TcpSeen& seen, long selected, int connectError, bool connectUnderWay,
                   const TakeError& takeError);

// The application's connect, which started a connection (or was refused at
// once, to be reported as Winsock reports it) or did not.
SockPhase PhaseAfterConnect(SockPhase phase, bool started);

}  // namespace plat

#endif
