/*
** ctcp: the TCP component. Wraps Winsock in the window-message style: every
** socket it makes is tied to a hidden window of its own (WSAAsyncSelect),
** and the notifications that arrive there become calls of the owner's
** ccallback::Callback, on the thread that called Initialise. One object
** serves one peer in the client role, or one listening port in the server
** role. Received bytes are handed over as raw blocks, fixed-length records
** or terminator-ended records.
**
** Every CTCP_DATARECEIVED points into acBuff, one buffer shared by every
** ctcp of the process: its contents are valid until the next read of any
** ctcp, so the owner copies what it keeps before its callback returns.
*/
#ifndef TARVIK_LIBTCP_H
#define TARVIK_LIBTCP_H

#include <winsock2.h>

#include <mutex>
#include <vector>

#include "libcallback.h"

// Callback codes (iMsg). wParam, wParam2 and the data per code:
#define CTCP_DISCONNECTED 1537       // socket, 0, null
#define CTCP_CONNECTED 1538          // socket, 0, null
#define CTCP_ACCEPTED 1539           // client socket, client port, acClientIP
#define CTCP_DATARECEIVED 1540       // byte count, socket, acBuff
#define CTCP_CONNECTIONREFUSED 1541  // socket, 0, acHost
#define CTCP_CONNECTIONFAILED 1542   // socket, 0, acHost

// The window message that carries socket notifications to the hidden window
// (the same number as CTCP_DISCONNECTED; the two never meet).
#define CTCP_SOCKET_MESSAGE 1537
#define CTCP_WINDOW_CLASS "ctcp"

// Receive framing (iRxTerminator): raw blocks, fixed-length records, or any
// other value whose low 8 bits are the terminator character.
#define CTCP_RAW (-1)
#define CTCP_FIXED_LENGTH (-2)

#define CTCP_BUFFER_SIZE 16384    // acBuff, and the most one raw read takes
#define CTCP_RECORD_MAX 16383     // bytes framed reception holds before it discards them

class ctcp {
 public:
  ctcp();
  virtual ~ctcp();
  ctcp(const ctcp&) = delete;
  ctcp& operator=(const ctcp&) = delete;

  // Stores the owner, id and framing, starts Winsock and creates the hidden
  // window. Returns 0, the error WSAStartup returned, or -1 when the window
  // could not be made. Call once, on the thread that pumps messages.
  int Initialise(ccallback* pCallback, unsigned int uiId, int iRxTerminator, unsigned int uiRxLength);
  // 1: framed reception keeps every byte; 0: drops line ends.
  void SetReceiveMode(int iMode);

  // Client role: starts a non-blocking connection to host (dotted IPv4 or a
  // name) and port. Returns the new socket, or -1 when setting it up failed;
  // the outcome arrives as CTCP_CONNECTED, or CTCP_DISCONNECTED followed by
  // CTCP_CONNECTIONREFUSED or CTCP_CONNECTIONFAILED.
  int Open(const char* host, int port);
  // One send of length bytes; returns what send returned (or -1).
  int Write(int sock, const char* data, int length);
  int Write(int sock, const unsigned char* data, int length);
  // Closes the socket and reports CTCP_DISCONNECTED before it returns, on the
  // calling thread. Close(0) does nothing.
  void Close(int sock);

  // Server role: listens on every address at port; 0 or -1.
  int Listen(int port);
  // iMultiClient 0: the listening socket closes at the first accept.
  int Listen(int port, int iMultiClient);

  // Notification handlers (called from SockMsgRx).
  int Accept(int sock);
  int Read(int sock);
  void SockMsgRx(unsigned int wParam, long lParam);

  // Fields, in the component's documented order.
  WSADATA wsaData;
  sockaddr_in saLocal;
  sockaddr_in saAddress;
  int sListen;
  ccallback* pCallback;
  HWND hWnd;
  HINSTANCE hInstance;
  unsigned int uiId;
  char acHost[32];
  int iListenPort;
  int iRole;
  char acRxBuffer[CTCP_RECORD_MAX + 1];
  unsigned int uiRxCount;
  unsigned int uiRxLength;
  int iRxTerminator;
  int iMultiClient;
  int iReceiveMode;
  char acClientIP[32];
  int iClientPort;

  static char acBuff[CTCP_BUFFER_SIZE];

 private:
  void Report(int iMsg, int wParam, int wParam2, unsigned char* lParam);
  void Track(int sock);
  bool Untrack(int sock);
  bool Owns(int sock);
  void Deliver(unsigned int length, int sock);

  // The sockets this object made and has not closed. On this platform a
  // closed descriptor number comes back with the next socket or file at
  // once, so a second Close or a late Write must not reach whatever owns
  // the number now.
  std::mutex mtxSockets;
  std::vector<int> vSockets;
};

LRESULT CALLBACK CTCP_MainMsgWndProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

#endif
