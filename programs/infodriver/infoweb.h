/*
** The operator page of the infodriver host and the browser-facing rules of
** its HTTP side.
*/
#ifndef TARVIK_INFOWEB_H
#define TARVIK_INFOWEB_H

#include <string>

#include "httpserve.h"

// Answers a GET of the page ("/") or one of its files; false for any other
// request, which is left to the other routes.
bool InfoWebServe(const httpserve::Request& req, httpserve::Response& res);

// Whether a request may be served. The host listens on loopback only, but a
// browser on the workstation also runs pages from elsewhere: a request must
// name a loopback host (so a name that resolves to 127.0.0.1 cannot reach
// it), and a request that says where it comes from must come from a page of
// the host itself. On refusal *why says what was wrong.
bool InfoWebAllowed(const httpserve::Request& req, std::string* why);

#endif
