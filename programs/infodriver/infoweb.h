/*
** The operator page of the infodriver host and the browser-facing rules of
** its HTTP side.
*/
#ifndef TARVIK_INFOWEB_H
#define TARVIK_INFOWEB_H

#include <string>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

// Serves the page at "/" and its files beside it.
void InfoWebRoutes(httplib::Server& srv);

// Whether a request may be served. The host listens on loopback only, but a
// browser on the workstation also runs pages from elsewhere: a request must
// name a loopback host (so a name that resolves to 127.0.0.1 cannot reach
// it), and a request that says where it comes from must come from a page of
// the host itself. On refusal *why says what was wrong.
bool InfoWebAllowed(const httplib::Request& req, std::string* why);

#endif
