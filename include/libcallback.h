/*
** ccallback: how every component reports to its owner. The owner implements
** Callback; iId is the id the owner gave the reporting object, iMsg the
** component's message code, and the three integers and the data pointer mean
** what that code defines. The data is valid only during the call.
*/
#ifndef TARVIK_LIBCALLBACK_H
#define TARVIK_LIBCALLBACK_H

class ccallback {
 public:
  virtual int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) = 0;
  virtual ~ccallback() {}
};

#endif
