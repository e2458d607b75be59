/*
** HTTP by hand over a loopback socket, for the tests that need what no well
** behaved client does: requests cut anywhere, bodies announced and never
** sent, connections that never read.
*/
#ifndef TARVIK_TESTS_RAWHTTP_H
#define TARVIK_TESTS_RAWHTTP_H

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

namespace rawhttp {

inline bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// Appends what arrives to *got until done(*got) holds, the peer closes
// (*closed set) or ms pass.
inline void ReadUntil(int fd, int ms, std::string* got, bool* closed,
                      const std::function<bool(const std::string&)>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  *closed = false;
  while (!done(*got)) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return;
    }
    got->append(buf, (size_t)n);
  }
}

struct Answer {
  int status = 0;  // 0: none came
  std::string head;
  std::string body;
};

// One answer with a Content-Length body (a 100 Continue before it is skipped).
inline Answer ReadAnswer(int fd, int ms) {
  Answer a;
  std::string got;
  bool closed = false;
  auto complete = [](const std::string& g) {
    size_t from = g.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0 ? 25 : 0;
    size_t end = g.find("\r\n\r\n", from);
    if (end == std::string::npos) return false;
    size_t cl = g.find("Content-Length: ", from);
    size_t length = cl != std::string::npos && cl < end ? strtoul(g.c_str() + cl + 16, nullptr, 10) : 0;
    return g.size() >= end + 4 + length;
  };
  ReadUntil(fd, ms, &got, &closed, complete);
  if (got.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) got.erase(0, 25);
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = atoi(got.c_str() + 9);
  a.head = got.substr(0, end);
  a.body = got.substr(end + 4);
  return a;
}

// True once the server has closed the connection (what it still sends is
// read and dropped), false if it has not within ms.
inline bool WaitClosed(int fd, int ms) {
  std::string rest;
  bool closed = false;
  ReadUntil(fd, ms, &rest, &closed, [](const std::string&) { return false; });
  return closed;
}

}  // namespace rawhttp

#endif
