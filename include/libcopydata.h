/*
** ccopydata: the window-message data channel. Delivers a window message with
** a number or a text block to a window of another process and collects the
** result (and a rewritten block) before the send returns.
**
** One request is one WM_COPYDATA: dwData carries the message number in its
** high word and the message's wParam (cut to 16 bits) in its low word; the
** data is either the numeric form (exactly 16 bytes: "%08lx" of the lParam, a
** NUL, zero bytes) or a block (513 bytes starting with a NUL-terminated text;
** any size other than 16 when sent raw). The receiver re-sends the request to
** its own window as a plain message and answers with a second WM_COPYDATA,
** message CD_REPLY with the result in its low word, sent back to the
** requesting window while the requester still waits in its send.
*/
#ifndef TARVIK_LIBCOPYDATA_H
#define TARVIK_LIBCOPYDATA_H

#include <stddef.h>

#include <windows.h>

#include "libcallback.h"

#define CCOPYDATA_MESSAGE 6145
#define CD_REPLY 2984
#define CD_NUMERIC_SIZE 16
#define CD_BLOCK_SIZE 513

// Registers the class (a second registration of a name is ignored) and
// creates a hidden top-level window of the kind the channel uses: class
// name and title as given, room for the object pointer in the window's
// extra space, and the object as WM_CREATE's creation parameter. The slot
// link and the infodriver host make their windows the same way.
HWND CDCreateHiddenWindow(const char* className, const char* title, WNDPROC proc, void* object);
// The start of the window procedure of such a window (of the channel, the
// slot link, the TCP component, the infodriver host): at WM_CREATE keeps
// the object of the creation parameters in the window's extra space and
// returns true, and the procedure answers 0.
bool CDKeepCreateObject(HWND hWnd, UINT uMsg, LPARAM lParam);
// The object kept there; null before WM_CREATE and once the owner cleared it.
void* CDWindowObject(HWND hWnd);

class ccopydata {
 public:
  // Creates the hidden top-level window whose class and title are both name.
  ccopydata(ccallback* pCallback, const char* name, int iId);
  virtual ~ccopydata();

  // The top-level window with that title, of any class and process, or null.
  HWND FindTargetWindow(const char* name);

  // One request and its reply. iPointer 1: block form, lParam the address
  // of the caller's text, and with iLen not 0 the reply's text is copied
  // back there (at most iLen - 1 characters); otherwise numeric form.
  // Returns the reply's result (0 to 65535), or the previous reply's result
  // when no reply came.
  long CDSendMessage(HWND hwndFrom, HWND hwndTo, unsigned int uMsg, unsigned int wParam, long lParam, int iLen,
                     int iPointer);
  long CDSendMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, long lParam, int iLen, int iPointer);
  long CDSendNumericMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned int lParam);
  long CDSendPointerMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned char* data);
  // Raw form: iSize bytes as they are; returns what SendMessageA returned and
  // looks at no reply.
  long CDSendPointerMessage(HWND hwndTo, unsigned int uMsg, unsigned int wParam, unsigned char* data, int iSize);

  // A time limit, in milliseconds, for every send this object makes: the
  // requests of each form (numeric, block, raw) with the wait for their
  // reply, and the replies it sends to requests it handles. 0, the default,
  // waits for as long as the peer takes, as the channel always has.
  //
  // A send that runs out of time is withdrawn. A peer that had not begun on
  // it drops it and never handles it, also when it is a stopped process that
  // goes on later. The send then returns as when no reply came (the
  // previous reply's result, and in the block form with iLen the previous
  // reply's text), and LastSendTimedOut() says 1. A peer that was already
  // inside its handler (stopped there) finishes it when it goes on: what
  // the handler did stands, and its reply, which comes later, becomes the
  // process's last reply when it arrives. So after a time-out the caller
  // cannot tell whether the request took effect, and the result says
  // nothing: it treats the peer as not answering. A window that is gone is
  // no time-out (the send returns at once, LastSendTimedOut() says 0).
  void SetSendTimeout(unsigned int uiMs);
  unsigned int GetSendTimeout() const;
  // 1 when the last send of this object (a reply it sent included) ran out
  // of the time limit, else 0.
  int LastSendTimedOut() const;

  // Handles one received channel message for the window hwndLocal.
  void CDReceiveMessage(HWND hwndLocal, HWND hwndSender, COPYDATASTRUCT* pcds);

  static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

  // True when data is the block of a channel request now being handled. A
  // window procedure that reads a block from lParam checks this, so that a
  // plain message from another process, whose lParam is only a number, is
  // never taken for a pointer.
  bool IsReceivedBlock(const void* data) const;
  // How many bytes the peer sent with that block (0 for anything else). The
  // block itself holds at least CD_BLOCK_SIZE bytes, zero after what came;
  // a count the peer claims beside the data is checked against this.
  size_t ReceivedBlockSize(const void* data) const;

  HWND hWnd;
  ccallback* pCallback;
  int iId;

 private:
  // One WM_COPYDATA, within the time limit when there is one.
  LRESULT SendCopyData(HWND hwndTo, HWND hwndFrom, COPYDATASTRUCT* pcds);

  unsigned int uiSendTimeout = 0;  // 0: no limit
  bool bSendTimedOut = false;      // what the last send came to
  const void* pReceivedBlock = nullptr;  // innermost block being handled
  size_t uiReceivedSize = 0;              // the bytes that came with it
};

// The reply state shared by every ccopydata of the process: the text and
// result of the last reply received.
extern char acCopyDataResult[CD_BLOCK_SIZE];
extern long lCopyDataResult;

#endif
