/*
** infoctl: command-line client of the infodriver host's HTTP side.
**
**   infoctl [--port N] devices
**   infoctl [--port N] get DEVICE SLOT [LAST]
**   infoctl [--port N] set DEVICE SLOT TEXT
**   infoctl [--port N] watch [DEVICE]
**   infoctl [--port N] request DEVICE close|gorxonly|gotxrx|inqgotxrx|alive|deviceidinuse [--reserve]
**   infoctl [--port N] mode DEVICE [MODE]
**
** Exit code 0 on success, 1 when the host answers with an error or cannot
** be reached, 2 for a bad command line.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "libgeneral.h"

using json = nlohmann::json;

namespace {

// The host's default port, replaced by --port; Check and watch also put it into their "not
// running" messages.
int g_port = 7780;

void Usage() {
  fprintf(stderr,
          "usage: infoctl [--port N] devices\n"
          "       infoctl [--port N] get DEVICE SLOT [LAST]\n"
          "       infoctl [--port N] set DEVICE SLOT TEXT\n"
          "       infoctl [--port N] watch [DEVICE]\n"
          "       infoctl [--port N] request DEVICE close|gorxonly|gotxrx|inqgotxrx|alive|deviceidinuse [--reserve]\n"
          "       infoctl [--port N] mode DEVICE [MODE]\n");
}

// Every numeric argument goes through here with its own bounds. A false return makes the caller
// print the allowed range and exit with 2.
bool Number(const char* text, long lo, long hi, long* out) { return ParseWholeNumber(text, lo, hi, out); }

// The format may hold at most two %s, filled from a and b in that order. It always returns 1, so a
// caller can write return Fail(...) to exit with the error code.
int Fail(const char* fmt, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "infoctl: ");
  fprintf(stderr, fmt, a.c_str(), b.c_str());
  fprintf(stderr, "\n");
  return 1;
}

// The replace handler turns invalid UTF-8 in command-line text into replacement characters instead
// of throwing when the JSON is built.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Checks a reply: prints the host's error text and returns false on one.
bool Check(const httplib::Result& r, json* body) {
  // An empty result means no HTTP answer came back at all, e.g. the connection was refused or
  // timed out.
  if (!r) {
    Fail("the infodriver is not running (nothing answers on 127.0.0.1:%s)", std::to_string(g_port));
    return false;
  }
  // The body is parsed before the status is looked at, because an error answer may carry an
  // "error" text to show. With exceptions off, bad JSON yields a discarded value instead of a
  // throw.
  json j = json::parse(r->body, nullptr, false);
  if (r->status != 200) {
    if (!j.is_discarded() && j.contains("error") && j["error"].is_string()) {
      Fail("%s", j["error"].get<std::string>());
    } else {
      Fail("the infodriver answered HTTP %s", std::to_string(r->status));
    }
    return false;
  }
  // A 200 answer whose body is not JSON.
  if (j.is_discarded()) {
    Fail("the infodriver's answer is not JSON");
    return false;
  }
  *body = j;
  return true;
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // An answer of another shape than expected (a field missing or of another
  // type) is reported, never a crash.
  try {
    // nlohmann throws on a get<> of the wrong type. A missing key read through operator[] on a
    // non-const json inserts null, so the get<> after it throws too and lands here with exit code
    // 1.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "infoctl: the infodriver's answer has an unexpected shape (%s)\n", e.what());
    return 1;
  }
}

namespace {

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  bool reserve = false;
  // Options may appear anywhere among the words. Everything that is not an option is kept in order
  // as the command and its operands.
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--port") && i + 1 < argc) {
      long v;
      if (!Number(argv[++i], 1, 65535, &v)) {
        fprintf(stderr, "infoctl: port must be a number from 1 to 65535\n");
        return 2;
      }
      g_port = (int)v;
    } else if (!strcmp(argv[i], "--reserve")) {
      reserve = true;
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage();
      return 0;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) {
    Usage();
    return 2;
  }
  const std::string& cmd = args[0];
  long device = 0;
  // Every other command takes the device as its second word. devices leaves device at 0, and watch
  // parses its own optional device further down.
  if (cmd != "devices" && cmd != "watch") {
    if (args.size() < 2 || !Number(args[1].c_str(), 1, 999, &device)) {
      fprintf(stderr, "infoctl: device must be a number from 1 to 999\n");
      return 2;
    }
  }
  // The client only ever talks to loopback. The 30 s read timeout leaves room for requests the
  // host hands to its window thread.
  httplib::Client cli("127.0.0.1", g_port);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(30);
  std::string dev = std::to_string(device);
  json body;

  if (cmd == "devices" && args.size() == 1) {
    if (!Check(cli.Get("/devices"), &body)) return 1;
    // A driverMode of 1 or 2 gets its name, any other number reads "not set", and a null or
    // missing field prints nothing.
    for (auto& d : body["devices"]) {
      // What the driver tells of itself, where the host has it.
      std::string driver;
      if (d.contains("driverMode") && !d["driverMode"].is_null()) {
        int m = d["driverMode"].get<int>();
        driver += std::string("  driver ") + (m == 1 ? "RxOnly" : m == 2 ? "TxRx" : "not set");
      }
      if (d.contains("router")) driver += "  router " + d["router"].get<std::string>();
      if (d.contains("console")) driver += "  console " + d["console"].get<std::string>();
      // A live link reads "live" even if "gone" is set. "gone" shows only when the link is not
      // alive.
      bool gone = d.contains("gone") && d["gone"].get<bool>();
      printf("device %d  mode %d  link %s%s%s\n", d["device"].get<int>(), d["mode"].get<int>(),
             d["linkAlive"].get<bool>() ? "live" : gone ? "gone" : "none",
             d["reserve"].get<unsigned long>() ? "  (second link waiting)" : "", driver.c_str());
    }
    return 0;
  }
  if (cmd == "get" && (args.size() == 3 || args.size() == 4)) {
    long first, last;
    if (!Number(args[2].c_str(), 1, 4096, &first) ||
        (args.size() == 4 && !Number(args[3].c_str(), 1, 4096, &last))) {
      fprintf(stderr, "infoctl: slot must be a number from 1 to 4096\n");
      return 2;
    }
    // One slot is asked for with the text of args[2], which has already passed the 1..4096 check.
    // A range is asked for with the parsed numbers as query parameters.
    if (args.size() == 3) {
      if (!Check(cli.Get(("/devices/" + dev + "/slots/" + args[2]).c_str()), &body)) return 1;
      printf("%s\n", body["text"].get<std::string>().c_str());
      return 0;
    }
    std::string path = "/devices/" + dev + "/slots?first=" + std::to_string(first) + "&last=" + std::to_string(last);
    if (!Check(cli.Get(path.c_str()), &body)) return 1;
    for (auto& s : body["slots"]) printf("%d\t%s\n", s["slot"].get<int>(), s["text"].get<std::string>().c_str());
    return 0;
  }
  if (cmd == "set" && args.size() == 4) {
    long slot;
    if (!Number(args[2].c_str(), 1, 4096, &slot)) {
      fprintf(stderr, "infoctl: slot must be a number from 1 to 4096\n");
      return 2;
    }
    // The 255 limit counts bytes, not characters. It is checked here so that an oversized text
    // exits with 2 before anything is sent.
    if (args[3].size() > 255) {
      fprintf(stderr, "infoctl: text is %zu bytes; a slot holds at most 255 bytes\n", args[3].size());
      return 2;
    }
    std::string payload = Dump(json{{"text", args[3]}});
    if (!Check(cli.Put(("/devices/" + dev + "/slots/" + args[2]).c_str(), payload, "application/json"), &body))
      return 1;
    printf("%s\n", body["text"].get<std::string>().c_str());
    return 0;
  }
  if (cmd == "request" && args.size() == 3) {
    // The request word is passed on unchecked, and the host decides whether it knows it. --reserve
    // addresses the device's second link instead of the active one.
    std::string path = "/devices/" + dev + "/requests/" + args[2] + (reserve ? "?link=reserve" : "");
    if (!Check(cli.Post(path.c_str()), &body)) return 1;
    printf("%ld\n", body["result"].get<long>());
    return 0;
  }
  // With two words this reads the mode; with three it sets it. Both print the mode field of the
  // reply.
  if (cmd == "mode" && (args.size() == 2 || args.size() == 3)) {
    if (args.size() == 2) {
      if (!Check(cli.Get(("/devices/" + dev + "/mode").c_str()), &body)) return 1;
    } else {
      long mode;
      if (!Number(args[2].c_str(), 0, 65535, &mode)) {
        fprintf(stderr, "infoctl: mode must be a number from 0 to 65535\n");
        return 2;
      }
      if (!Check(cli.Put(("/devices/" + dev + "/mode").c_str(), Dump(json{{"mode", mode}}), "application/json"), &body))
        return 1;
    }
    printf("%d\n", body["mode"].get<int>());
    return 0;
  }
  if (cmd == "watch" && args.size() <= 2) {
    std::string path = "/events";
    if (args.size() == 2) {
      if (!Number(args[1].c_str(), 1, 999, &device)) {
        fprintf(stderr, "infoctl: device must be a number from 1 to 999\n");
        return 2;
      }
      path += "?device=" + std::to_string(device);
    }
    // A stream may stay quiet for a long time, so the read timeout is raised to a day for it.
    cli.set_read_timeout(24 * 3600);
    std::string pending;
    std::string badShape;
    int status = 0;
    // Returning false for a non-200 status stops reading that answer. The status is kept for the
    // message after Get returns.
    auto r = cli.Get(
        path.c_str(),
        [&](const httplib::Response& resp) {
          status = resp.status;
          return resp.status == 200;
        },
        [&](const char* data, size_t len) {
          pending.append(data, len);
          size_t end;
          while ((end = pending.find("\n\n")) != std::string::npos) {
            std::string event = pending.substr(0, end);
            pending.erase(0, end + 2);
            // Only the text after the first "data: " is parsed. An event without one, or with
            // unparseable JSON, is skipped.
            size_t d = event.find("data: ");
            if (d == std::string::npos) continue;
            json j = json::parse(event.substr(d + 6), nullptr, false);
            if (j.is_discarded()) continue;
            try {
              // A "lost" event tells how many publications the host dropped for this reader.
              if (j.contains("lost")) {
                printf("(%ld publications lost)\n", j["lost"].get<long>());
              } else {
                printf("%d %d %s\n", j["device"].get<int>(), j["slot"].get<int>(),
                       j["text"].get<std::string>().c_str());
              }
            } catch (const std::exception& e) {
              // The error is recorded and false stops the download, because an exception would
              // have to pass through the library's callback. It is reported once Get returns.
              badShape = e.what();
              return false;
            }
            fflush(stdout);
          }
          return true;
        });
    // This check comes first because a receiver that stopped the download also leaves r empty,
    // which would otherwise read as "not running".
    if (!badShape.empty()) return Fail("the infodriver's answer has an unexpected shape (%s)", badShape);
    if (!r) return Fail("the infodriver is not running (nothing answers on 127.0.0.1:%s)", std::to_string(g_port));
    if (status != 200) return Fail("the infodriver refused the stream (HTTP %s)", std::to_string(status));
    return 0;
  }
  // An unknown command, or a known one with the wrong number of words, ends here with exit code 2.
  Usage();
  return 2;
}

}  // namespace
