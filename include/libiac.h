/*
** ciac: short messages between the programs of the system, as UDP
** broadcasts of one line of text to a well-known port. Local scope
** broadcasts on the loopback network (this workstation), global scope on
** the configured global address (255.255.255.255 unless set: every
** workstation of the local network). A channel number is added to both base
** ports, so only programs on the same channel hear each other.
**
** A message is one datagram built with
**   "%d %d %u %u %u '%s' '%s' '%s' %d %d"
** from: first number, message code, three parameters, the data text (each
** space sent as the byte 0xAC), the sender's name, the recipient name, the
** sender's workstation and the sender's scope. The receiver hands the first
** number, the code, the parameters and the data text to its owner's
** Callback (iId, iMsg, wParam, wParam2, wParam3, lParam). Every message of
** the port is delivered, whoever sent it and whatever its recipient.
**
** Configuration, read once by the constructor from the configuration
** databases of the installation ("local.sql" and "global.sql"):
**   workstation  LOC       [Workstation] Id     0 when missing
**   channel      WSD_%03d  [Network] Channel    0 when missing
**   local port   SYS       [IAC] LocalPort      40100, written back
**   global port  SYS       [IAC] GlobalPort     40200, written back
**   global addr  SYS       [IAC] GlobalAddress  255.255.255.255, written back
**
** Threads: Initialise starts a receive thread; Rx and the owner's Callback
** run on it. Closedown (also run by the destructor) wakes it, waits for it
** to end, and closes the socket. Do not destroy the object from inside its
** own Callback.
*/
#ifndef TARVIK_LIBIAC_H
#define TARVIK_LIBIAC_H

#include <winsock2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "libcallback.h"
#include "libdebug.h"

#define CIAC_MESSAGE_MAX 1023  // characters of a message as built
#define CIAC_RX_SIZE 512       // bytes of a datagram that can be received; longer ones are dropped
#define CIAC_FIELD_SIZE 300    // bytes of each decoded field, with its NUL
#define CIAC_NAME_SIZE 256
#define CIAC_SPACE ((char)0xAC)  // a space of the data text on the wire

#define CIAC_DEFAULT_LOCAL_PORT 40100
#define CIAC_DEFAULT_GLOBAL_PORT 40200
#define CIAC_DEFAULT_GLOBAL_ADDRESS "255.255.255.255"
#define CIAC_LOCAL_ADDRESS "127.255.255.255"

typedef struct {
  char acSender[128];
  char acReceiver[128];
  char acParam[4][128];
  char acValue[4][128];
  int iValue[4];
  float fValue[4];
} IAC_ADJUSTMESSAGE;

class ciac : public ccallback {
 public:
  ciac();
  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;
  ~ciac() override;
  // Decodes one received datagram and delivers it to the owner.
  virtual void Rx(const unsigned char* data, int len);

  // Scope (1 local, anything else global) and name, then the channel.
  int Initialise(ccallback* pCallback, int mode, const char* name);
  // 1 when the receive thread runs; 0 when the socket could not be set up
  // (it may still send); Winsock's error code when it did not start.
  int Initialise(ccallback* pCallback);
  // Ends reception (the thread is gone when this returns), closes the
  // socket and releases Winsock; 1.
  int Closedown();

  // Sends a message whose first number is this workstation's number.
  int Tx(int msg, int p1, int p2, int p3, const unsigned char* data);
  // Builds and sends one message; a null data sends an empty data text.
  // Returns what sendto returned (bytes sent, or -1).
  int Tx(int first, int msg, int p1, int p2, int p3, const unsigned char* data);
  // Sends text as it is, with its terminating NUL.
  int Tx(const unsigned char* text);
  // Sends the adjust text "sender,receiver,item1,item2,item3,item4" (a null
  // item as "0") as the data of a message.
  int TxAdjustMsg(int msg, const char* sender, const char* receiver, const char* item1, const char* item2,
                  const char* item3, const char* item4);

  // The text Tx would send, with the data's spaces left as they are; valid
  // until the next call.
  char* EncodeMessage(int first, int msg, int p1, int p2, int p3, const unsigned char* data);
  // Decodes the first len bytes of a message into the outputs that are not
  // null (data, sender and recipient: CIAC_FIELD_SIZE bytes each). Changes
  // nothing of the object and calls nobody. Returns 0.
  int DecodeMessage(const unsigned char* message, int len, int* first, int* msg, int* p1, int* p2, int* p3,
                    unsigned char* data, char* sender, char* recipient, int* workstation, int* mode);
  // 1, or 0 when either pointer is null.
  int DecodeAdjustMessage(const unsigned char* text, IAC_ADJUSTMESSAGE* adjust);

  void SetRecipientName(const char* name);
  char* GetRecipientName();
  char* GetSenderName();
  int GetSenderWorkstation();
  // The sender's scope of the last message received; 0 once it was read.
  int GetLastMessageMode();

  // In place: spaces outside single quotes to 0xAC (Encode); 0xAC back to
  // spaces (Decode).
  void Encode(char* text);
  void Decode(char* text);

  std::atomic<bool> bRunning;
  SOCKET sSocket;  // INVALID_SOCKET when closed
  char acError[256];
  cdebug* pDebug;
  ccallback* pCallback;
  char acName[CIAC_NAME_SIZE];
  char acSenderName[CIAC_NAME_SIZE];
  char acRecipientName[CIAC_NAME_SIZE];
  int iWorkstation;
  int iChannel;
  int iMode;
  int iLocalPort;
  int iGlobalPort;
  char acGlobalAddress[64];
  std::atomic<int> iSenderWorkstation;
  std::atomic<int> iLastMessageMode;
  struct sockaddr_in saTx;
  struct sockaddr_in saRx;
  WSAEVENT hRxEvent;
  WSAEVENT hRxThreadEnded;  // raised by the receive thread when it ends

 private:
  friend void ciac_RxThread(ciac* self);
  void ReceiveLoop();
  void Release();
  int Send(const char* text, int len);

  std::thread* pThread;
  bool bWinsock;
  bool bReleaseOnExit;  // Closedown ran on the receive thread itself
  std::mutex mtxNames;
  char acMessage[CIAC_MESSAGE_MAX + 1];
};

void ciac_RxThread(ciac* self);

#endif
