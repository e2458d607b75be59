/*
** TarvikTap: what the driver sends out, at the moment it sends it, and the
** events it takes in, at the moment it starts handling each. A tap only
** looks: the driver works the same with one or without. The recorded-trace
** test freezes the driver's behaviour through it.
**
** Every call is made on the window thread, inside the handler at work.
*/
#ifndef TARVIK_TARVIKTAP_H
#define TARVIK_TARVIKTAP_H

class TarvikTap {
 public:
  virtual ~TarvikTap() {}

  // The driver starts handling an event (the codes and ids of its Callback;
  // start-up is no event).
  virtual void Event(int iId, int iMsg, int wParam) {}
  // A slot's new text was published (the infodriver held another one).
  virtual void Published(int slot, const char* text) {}
  // Bytes written to link 1 (a SW-P-08 frame) or link 2 (an Ember frame,
  // or the keep-alive).
  virtual void Written(int link, const unsigned char* data, int size) {}
  // A request text sent to the encoder companion.
  virtual void EncoderRequest(const char* text) {}
};

#endif
