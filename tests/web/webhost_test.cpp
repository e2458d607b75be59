// The infodriver host as browsers see it: the operator page and its files
// served from the program with a policy that lets the page load nothing
// else, and requests from other web pages, or addressed by a name other
// than loopback, refused before they reach a driver.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "libinfolink.h"
#include "testsupport.h"

using json = nlohmann::json;

namespace {

// Records what reaches the driver.
struct Driver : ccallback {
  // The mutex makes Callback and Count take turns on codes, whichever thread each of them runs on.
  std::mutex mtx;
  std::vector<int> codes;
  // Every delivered message code is recorded and answered with 1, so a test learns only how many
  // messages reached the driver, not what they held.
  int Callback(int, int iMsg, int, int, int, unsigned char*) override {
    std::lock_guard<std::mutex> lock(mtx);
    codes.push_back(iMsg);
    return 1;
  }
  // Tests compare this count before and after a batch of requests to tell whether any of them got
  // through to the driver.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mtx);
    return codes.size();
  }
};

class WebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out = tt::TestDir() + "/host.txt";
    // Port 0 lets the host choose a free port; it writes the one it chose to the output file,
    // which the next lines read back.
    host = tt::Child::Start({"infodriver", "--port", "0"}, {}, out);
    // Polls the output until the host has printed its listening line, failing the test if that
    // never appears within the limit.
    ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("HTTP on 127.0.0.1:") != std::string::npos; }, 10000));
    std::string text = tt::ReadFile(out);
    port = atoi(text.c_str() + text.find("HTTP on 127.0.0.1:") + 18);
    ASSERT_GT(port, 0);
  }

  // A request made from another thread while this one handles the messages
  // that the host sends to this process's link.
  httplib::Result Call(const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                       const std::string& body = "") {
    // The lambda captures by value, so the request keeps its own copies of method, path, headers
    // and body while this thread spins below.
    auto f = std::async(std::launch::async, [=] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(20);
      if (method == "GET") return cli.Get(path.c_str(), headers);
      if (method == "POST") return cli.Post(path.c_str(), headers, body, "application/json");
      // Any method other than GET or POST is sent as PUT.
      return cli.Put(path.c_str(), headers, body, "application/json");
    });
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) PlatHandlePending();
    return f.get();
  }

  // The address the host's own page is loaded from, used to build an Origin the host should
  // accept.
  std::string Self() { return "127.0.0.1:" + std::to_string(port); }

  tt::Child host;
  int port = 0;
};

TEST_F(WebHost, ServesThePageAndItsFilesFromTheProgram) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  // Each case names a path, the exact Content-Type expected for it and a fragment its body must
  // contain.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"app.js\""},
      {"/index.html", "text/html; charset=utf-8", "<title>TOLVAN Infodriver</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "new EventSource(streamPath())"},
      {"/style.css", "text/css; charset=utf-8", ".slots-view"},
  };
  for (const Case& c : cases) {
    auto r = Call("GET", c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_NE(r->body.find(c.holds), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find('\0'), std::string::npos) << c.path;
    std::string policy = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.path;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
  // A near miss of a real file name gets a 404 with a JSON error body rather than some other file.
  auto missing = Call("GET", "/app.jsx");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // With exceptions off, a body that is not JSON parses to a discarded value, so the check fails
  // instead of throwing.
  EXPECT_TRUE(json::parse(missing->body, nullptr, false).contains("error"));
}

TEST_F(WebHost, RequestsFromOtherPagesOrNamesAreRefused) {
  Driver driver;
  // Device 4 is registered through this process's link, and slot 10 gets "keep" so the refusals
  // below can be shown to change nothing.
  cinfolink link(&driver, 4);
  ASSERT_EQ(link.Initialise(), 1);
  ASSERT_EQ(link.UpdateSlot(10, "keep"), 1);
  size_t before = driver.Count();
  std::string self = Self();
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Refused: a foreign Origin, the "null" Origin of a sandboxed page, loopback on another port, a
  // Host naming something other than loopback, and a name that merely begins with 127.0.0.1.
  const Case cases[] = {
      {"edit from another site", "PUT", "/devices/4/slots/10", {{"Origin", "http://evil.example"}}, 403},
      {"request from another site", "POST", "/devices/4/requests/close", {{"Origin", "http://evil.example"}}, 403},
      {"edit from a sandboxed page", "PUT", "/devices/4/slots/10", {{"Origin", "null"}}, 403},
      {"edit from another port", "PUT", "/devices/4/slots/10", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"a name that resolves to loopback", "GET", "/devices", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"loopback as a prefix", "GET", "/devices", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"events for another site", "GET", "/events?device=4", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    // Every case carries the same body; only a PUT that got through would store "taken" in slot
    // 10.
    auto r = Call(c.method, c.path, c.headers, R"({"text":"taken"})");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << c.what;
  }
  // No refused request reached the driver, and the next line shows slot 10 still holds "keep".
  EXPECT_EQ(driver.Count(), before);
  EXPECT_EQ(json::parse(Call("GET", "/devices/4/slots/10")->body)["text"], "keep");

  // The host's own page, by either loopback name, and clients that name no
  // page at all, are served.
  std::string local = "localhost:" + std::to_string(port);
  // Accepted: the page's own origin, the same page reached as localhost, and a request with no
  // Origin header at all.
  const Case served[] = {
      {"the page itself", "PUT", "/devices/4/slots/10", {{"Origin", "http://" + self}}, 200},
      {"the page by name", "PUT", "/devices/4/slots/10", {{"Host", local}, {"Origin", "http://" + local}}, 200},
      {"a command-line client", "POST", "/devices/4/requests/alive", {}, 200},
  };
  for (const Case& c : served) {
    auto r = Call(c.method, c.path, c.headers, R"({"text":"taken"})");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
  // Unlike the refused batch, these requests did reach the driver.
  EXPECT_GT(driver.Count(), before);
}

}  // namespace
