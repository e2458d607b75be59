/*
** What the infodriver host tells those who keep the drivers on air: its
** health, its metrics in the Prometheus text format, and each driver's own
** view (the status and list lines the driver sends the host), as HTTP
** answers and as event-stream texts.
*/
#ifndef TARVIK_INFOOPS_H
#define TARVIK_INFOOPS_H

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "httpserve.h"
#include "infohost.h"

// What the host's HTTP side counts for the metrics: every answer by status.
struct InfoOpsCounters {
  std::function<std::map<int, unsigned long long>()> answers;
};

// Answers GET /health, GET /metrics and GET /devices/{d}/driver; false for
// any other request, which is left to the other routes. Runs on an HTTP
// worker; reads the host on its window thread.
bool InfoOpsServe(InfoHost& host, const InfoOpsCounters& counters, const httpserve::Request& req,
                  httpserve::Response& res);

// The fields of a device's entry in GET /devices that come from its
// drivers: the driver's own mode, title and link states, whether its main
// or reserve went, and the host's time of its last slot change. Window
// thread.
void InfoOpsDeviceFields(const InfoHost::Device& d, nlohmann::json* j);

// A link's state as the device's main driver judges it: its status, or
// without one the link's slot (4093 router, 4094 console), else "unknown".
std::string InfoOpsLinkState(const InfoHost::Device& d, int role, const std::string& link);

// The event-stream text of a driver event or a list line event.
std::string InfoOpsEventText(const SlotEvent& e);

#endif
