/*
** The infodriver host's operator page: plain HTML, CSS and JavaScript kept
** under web/ and built into the program, served at "/" with headers that
** keep the browser from running or loading anything else; and the check that
** keeps other web pages in the same browser away from the host.
*/
#include "infoweb.h"

#include <ctype.h>
#include <string.h>

#include "asciicase.h"
#include "embeddedfiles.h"

namespace {

// The page runs only its own script and style and talks only to its host.
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const EmbeddedFile* FindFile(const char* path) {
  for (size_t i = 0; i < kWebFilesCount; i++) {
    if (!strcmp(kWebFiles[i].path, path)) return &kWebFiles[i];
  }
  return nullptr;
}

void Serve(const EmbeddedFile& f, httpserve::Response& res) {
  res.status = 200;
  res.contentType = f.type;
  res.body.assign(reinterpret_cast<const char*>(f.data), f.size);
  res.headers = {
      std::string("Content-Security-Policy: ") + kPagePolicy,
      "X-Content-Type-Options: nosniff",
      "Referrer-Policy: no-referrer",
      // A new build of the host serves new files: the browser asks each time.
      "Cache-Control: no-cache",
  };
}

std::string Header(const httpserve::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// The host name of a Host header value ("127.0.0.1:7780", "[::1]:7780").
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? std::string() : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

bool IsLoopbackName(const std::string& name) {
  if (name == "localhost" || name == "[::1]") return true;
  // 127.a.b.c, four decimal parts of up to three digits each; parts counts
  // the one being read.
  if (name.compare(0, 4, "127.") != 0) return false;
  int parts = 2, digits = 0;
  for (size_t i = 4; i < name.size(); i++) {
    if (name[i] == '.') {
      if (digits == 0) return false;
      parts++;
      digits = 0;
    } else if (isdigit((unsigned char)name[i]) && digits < 3) {
      digits++;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

}  // namespace

bool InfoWebServe(const httpserve::Request& req, httpserve::Response& res) {
  if (req.method != "GET") return false;
  const EmbeddedFile* f = FindFile(req.path == "/" ? "/index.html" : req.path.c_str());
  if (!f) return false;
  Serve(*f, res);
  return true;
}

bool InfoWebAllowed(const httpserve::Request& req, std::string* why) {
  bool hasHost = req.headers.count("host") != 0;
  std::string host = plat::AsciiLower(Header(req, "host"));
  if (hasHost && !IsLoopbackName(HostName(host))) {
    *why = "the host answers only requests addressed to 127.0.0.1 or localhost";
    return false;
  }
  // Browsers name the page a request comes from; only the host's own page
  // may use it. Clients that name no origin (infoctl, curl) are served.
  if (req.headers.count("origin")) {
    std::string origin = plat::AsciiLower(Header(req, "origin"));
    if (!hasHost || origin != "http://" + host) {
      *why = "requests from other web pages are refused";
      return false;
    }
  }
  return true;
}
