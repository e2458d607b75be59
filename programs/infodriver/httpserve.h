/*
** A small HTTP/1.1 server for the infodriver host's network side.
**
** One event thread accepts connections, reads requests and writes answers
** without ever blocking, so an idle connection, a client that sends its
** request a byte at a time or one that stops reading costs a descriptor and
** a buffer, never a thread. Complete requests go to a few worker threads
** (handlers may wait for the host's window thread); an answer may instead be
** an event stream, which the event thread feeds as the stream says it has
** something to send. Limits: a request must arrive whole within a deadline
** from its first byte, heads and bodies are bounded (a body over the limit is
** refused from its Content-Length, before it is read), a connection with no
** request is closed after a while, and an answer a client does not take is
** dropped after a while; a stream's client that does not read gets nothing
** more (its stream keeps what is waiting, bounded) until it reads again. A
** request with two Host headers, or a Host that is more than a name (or
** address) and a port, is refused.
*/
#ifndef TARVIK_HTTPSERVE_H
#define TARVIK_HTTPSERVE_H

#include <stddef.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httpserve {

struct Request {
  std::string method;  // as sent: GET, PUT, POST, ...
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool HasParam(const std::string& name) const { return query.count(name) != 0; }
  std::string Param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// What a handler gives back to an event stream. Pull and Closed run on the
// event thread; Wake may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // The text to send now ("" when there is none). Called after Wake, and
  // about once a second in any case, while the client keeps up.
  virtual std::string Pull() = 0;
  // The stream ended (the client went, or the server stops).
  virtual void Closed() {}
  // Tells the server that Pull has something.
  void Wake() {
    std::lock_guard<std::mutex> guard(wakeMtx_);
    if (wake_) wake_();
  }
  // The server's side of Wake (set while the stream is being served).
  void SetWakeup(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(wakeMtx_);
    wake_ = std::move(fn);
  }

 private:
  std::mutex wakeMtx_;
  std::function<void()> wake_;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // More header lines ("Name: value", without the line end), for answers
  // that carry a body.
  std::vector<std::string> headers;
  std::shared_ptr<Stream> stream;  // set: an event stream instead of the body
};

struct Limits {
  int requestMs = 10000;        // a request, from its first byte to its last
  int idleMs = 60000;           // a connection between requests
  int writeMs = 30000;          // an answer the client does not take
  size_t maxHead = 16 * 1024;   // request line and headers
  size_t maxBody = 64 * 1024;   // a request's body
  size_t streamBacklog = 64 * 1024;  // unsent stream text before Pull waits
  size_t maxConnections = 1000;
  int workers = 4;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  Server(Handler handler, const Limits& limits = Limits());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0: any free port, told in *bound) and starts the
  // event and worker threads. False with a reason when it cannot.
  bool Start(const char* host, int port, int* bound, std::string* error);
  // Closes every connection, ends every stream and joins the threads.
  void Stop();

  // How many answers went out with each status (event streams count as 200).
  std::map<int, unsigned long long> AnswerCounts() const;

  // The reason phrase of a status ("OK", "Not Found", ...).
  static const char* Reason(int status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserve

#endif
