// What the two simulators share: one control grammar on the control port
// and on standard input, the ready line, and the limits that keep a client
// from making a simulator hold more and more (a control client that never
// reads, idle connections, descriptors running out), and a clean end on a
// stop signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

const int kWaitMs = 10000;

// A simulator as a child process, started with its ports picked freely.
class Sim {
 public:
  // argv[0] is the program; how to start it may be wrapped in a shell line.
  bool Start(const std::string& program, std::vector<std::string> extra = {}, const std::string& shellPrefix = "") {
    out_ = tt::TestDir() + "/" + program + "." + std::to_string(++count_) + ".out";
    std::vector<std::string> argv = {program, "--port", "0", "--control-port", "0", "--no-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!shellPrefix.empty()) {
      argv[0] = tt::ProgramPath(program);
      std::vector<std::string> sh = {"/bin/sh", "-c", shellPrefix + " && exec \"$0\" \"$@\""};
      sh.insert(sh.end(), argv.begin(), argv.end());
      argv = sh;
    }
    child_ = tt::Child::Start(argv, {}, out_);
    return WaitReady(program);
  }
  // Waits for the ready line and reads the ports from it.
  bool WaitReady(const std::string& program) {
    const std::regex ready(program + R"(: ready, listening on 127\.0\.0\.1:(\d+), control on 127\.0\.0\.1:(\d+))");
    return tt::WaitFor(
        [&] {
          std::smatch m;
          std::string text = tt::ReadFile(out_);
          if (!std::regex_search(text, m, ready)) return false;
          port = std::stoi(m[1]);
          controlPort = std::stoi(m[2]);
          return true;
        },
        kWaitMs);
  }
  ~Sim() {
    if (control_ >= 0) close(control_);
  }
  // One line on a control connection kept open, and the answer line.
  std::string Control(const std::string& line) {
    if (control_ < 0) control_ = tt::ConnectLoopback(controlPort);
    if (control_ < 0) return "(no control connection)";
    std::string l = line + "\n";
    if (send(control_, l.data(), l.size(), MSG_NOSIGNAL) != (ssize_t)l.size()) return "(send failed)";
    std::string answer;
    char c;
    pollfd p = {control_, POLLIN, 0};
    while (poll(&p, 1, kWaitMs) > 0 && recv(control_, &c, 1, 0) == 1) {
      if (c == '\n') return answer;
      answer += c;
    }
    return "(no answer)";
  }
  // A number from the status answer ("wakeups", "held", ...), -1 when missing.
  long long Status(const std::string& key) {
    std::string s = Control("status");
    size_t at = s.find(" " + key + "=");
    return at == std::string::npos ? -1 : atoll(s.c_str() + at + key.size() + 2);
  }
  tt::Child& Process() { return child_; }
  std::string Output() const { return tt::ReadFile(out_); }

  int port = 0;
  int controlPort = 0;

 private:
  static inline int count_ = 0;
  std::string out_;
  tt::Child child_;
  int control_ = -1;
};

const char* const kPrograms[] = {"swp08sim", "embersim"};

// ---- One grammar ----

TEST(Grammar, BothSimulatorsAnswerTheCommonCommandsAlike) {
  const std::pair<std::string, std::string> cases[] = {
      {"help drop-after", "ok drop-after MS|off: close each connection MS milliseconds after it was made"},
      {"help after", "ok after MS COMMAND: run COMMAND MS milliseconds from now"},
      {"help nothing", "error: help takes one command name (help lists them)"},
      {"", "error: empty line (help lists the commands)"},
      {"   ", "error: empty line (help lists the commands)"},
      {"frobnicate now", "error: unknown command \"frobnicate\" (help lists them)"},
      {"silent maybe", "error: usage: silent on|off"},
      {"drop-after 0", "error: usage: drop-after MS|off, MS from 1 to 86400000"},
      {"drop-after 1.5", "error: usage: drop-after MS|off, MS from 1 to 86400000"},
      {"after soon drop", "error: usage: after MS COMMAND, MS from 0 to 86400000"},
      {"after 10", "error: usage: after MS COMMAND, MS from 0 to 86400000"},
      {std::string(2000, 'x'), "error: line longer than 1024 characters"},
      {"quit now", "error: usage: quit"},
      {"drop", "ok dropped 0"},
      {"drop-after 500", "ok"},
      {"status", "ok connections=0 silent=off drop-after=500 waiting=0 wakeups="},
      {"drop-after off", "ok"},
      {"silent on", "ok"},
      {"after 0 silent off", "ok"},
  };
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    Sim sim;
    ASSERT_TRUE(sim.Start(program));
    for (const auto& c : cases) {
      std::string answer = sim.Control(c.first);
      EXPECT_EQ(answer.substr(0, c.second.size()), c.second) << "\"" << c.first.substr(0, 40) << "\"";
    }
    // The command given for later ran.
    EXPECT_TRUE(tt::WaitFor([&] { return sim.Control("status").find(" silent=off ") != std::string::npos; }, kWaitMs));
    std::string help = sim.Control("help");
    for (const char* verb : {"after", "drop", "drop-after", "help", "quit", "silent", "status"})
      EXPECT_NE(help.find(std::string(" ") + verb + ","), std::string::npos) << verb << " in " << help;
    EXPECT_EQ(sim.Control("quit"), "ok");
    int code = -1;
    EXPECT_TRUE(sim.Process().Wait(kWaitMs, &code));
    EXPECT_EQ(code, 0);
  }
}

TEST(Grammar, StandardInputTakesTheSameLinesAndItsEndIsNotTheEnd) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    std::string out = tt::TestDir() + "/" + program + ".stdin.out";
    std::string line = "printf 'status\\nhelp quit\\nbogus\\n' | exec \"$0\" --port 0 --control-port 0";
    tt::Child child = tt::Child::Start({"/bin/sh", "-c", line, tt::ProgramPath(program)}, {}, out);
    ASSERT_TRUE(
        tt::WaitFor([&] { return tt::ReadFile(out).find("error: unknown command") != std::string::npos; }, kWaitMs))
        << tt::ReadFile(out);
    std::string text = tt::ReadFile(out);
    EXPECT_NE(text.find("\nok connections=0 silent=off"), std::string::npos) << text;
    EXPECT_NE(text.find("\nok quit: end the simulator\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nerror: unknown command \"bogus\" (help lists them)\n"), std::string::npos) << text;
    // Standard input has ended; the control port still serves.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(control on 127\.0\.0\.1:(\d+))")));
    int fd = tt::ConnectLoopback(std::stoi(m[1]));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "quit\n", 5, MSG_NOSIGNAL), 5);
    int code = -1;
    EXPECT_TRUE(child.Wait(kWaitMs, &code));
    EXPECT_EQ(code, 0);
    close(fd);
  }
}

TEST(Grammar, BadCommandLinesSayWhyAndEndWithCode2) {
  const std::vector<std::string> cases[] = {
      {"--port", "70000"},    {"--port"}, {"--control-port", "x"}, {"--bogus"}, {"--drop-after", "0"},
      {"-e", "silent maybe"}, {"-e"},
  };
  for (const char* program : kPrograms) {
    for (const auto& args : cases) {
      SCOPED_TRACE(std::string(program) + " " + args[0]);
      std::vector<std::string> argv = {program, "--no-stdin"};
      argv.insert(argv.end(), args.begin(), args.end());
      tt::Child child = tt::Child::Start(argv, {}, tt::TestDir() + "/bad.out");
      int code = -1;
      ASSERT_TRUE(child.Wait(kWaitMs, &code));
      EXPECT_EQ(code, 2);
    }
  }
}

TEST(Grammar, AStopSignalEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    for (const char* program : kPrograms) {
      SCOPED_TRACE(program);
      Sim sim;
      ASSERT_TRUE(sim.Start(program));
      kill(sim.Process().Pid(), sig);
      int code = -1;
      EXPECT_TRUE(sim.Process().Wait(kWaitMs, &code));
      EXPECT_EQ(code, 0);
    }
  }
}

// ---- Limits ----

TEST(Limits, AControlClientThatNeverReadsMakesItHoldLittle) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    Sim sim;
    ASSERT_TRUE(sim.Start(program));
    int flood = tt::ConnectLoopback(sim.controlPort);
    ASSERT_GE(flood, 0);
    int small = 4096;
    setsockopt(flood, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(flood, F_SETFL, O_NONBLOCK);
    // "help" again and again, never reading the answers, until the
    // simulator has stopped taking them for a second (or 64 MB went out).
    std::string lines;
    for (int i = 0; i < 1000; i++) lines += "help\n";
    size_t sent = 0;
    while (sent < (64u << 20)) {
      pollfd p = {flood, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      ssize_t n = send(flood, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n > 0) sent += (size_t)n;
    }
    EXPECT_LT(sent, 64u << 20) << "the simulator never stopped reading";
    // Another client is served, and what the flood left behind is small.
    long long held = sim.Status("held");
    EXPECT_GE(held, 0);
    EXPECT_LT(held, 1 << 20);
    close(flood);
  }
}

TEST(Limits, IdleConnectionsNeverLockOutANewController) {
  Sim sim;
  ASSERT_TRUE(sim.Start("swp08sim"));
  std::vector<int> idle;
  for (int i = 0; i < 40; i++) {
    int fd = tt::ConnectLoopback(sim.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(tt::WaitFor([&] { return sim.Status("connections") == 32; }, kWaitMs));
  // A controller that comes now is taken (in the place of the idlest) and answered.
  int fd = tt::ConnectLoopback(sim.port);
  ASSERT_GE(fd, 0);
  const unsigned char interrogate[] = {0x10, 0x02, 0x81, 0x01, 0x00, 0x00, 0x02, 0x05, 0x77, 0x10, 0x03};
  ASSERT_EQ(send(fd, interrogate, sizeof interrogate, MSG_NOSIGNAL), (ssize_t)sizeof interrogate);
  std::string got;
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        char buf[64];
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n > 0) got.append(buf, (size_t)n);
        }
        return got.size() >= 15;
      },
      kWaitMs));
  EXPECT_EQ(got.substr(0, 4), std::string("\x10\x06\x10\x02", 4));
  EXPECT_EQ(sim.Status("connections"), 32);
  close(fd);
  for (int f : idle) close(f);
}

TEST(Limits, OutOfDescriptorsTheListenerRestsAndRecovers) {
  Sim sim;
  ASSERT_TRUE(sim.Start("swp08sim", {}, "ulimit -n 24"));
  // The control connection is made while descriptors remain.
  ASSERT_EQ(sim.Status("connections"), 0);
  std::vector<int> clients;
  for (int i = 0; i < 20; i++) {
    int fd = tt::ConnectLoopback(sim.port);  // the backlog takes those it cannot accept
    if (fd >= 0) clients.push_back(fd);
  }
  // It takes what it can and then stops growing.
  long long taken = -1, before = -2;
  ASSERT_TRUE(tt::WaitFor(
      [&] {
        before = taken;
        taken = sim.Status("connections");
        usleep(200 * 1000);
        return taken > 0 && taken == before;
      },
      kWaitMs));
  ASSERT_LT(taken, 20);
  // Resting, the loop wakes a few times a second, not thousands of times.
  long long w0 = sim.Status("wakeups");
  usleep(1000 * 1000);
  long long w1 = sim.Status("wakeups");
  EXPECT_LT(w1 - w0, 100) << "the loop spins while descriptors are out";
  // Descriptors come back: the waiting connections are taken and served.
  for (size_t i = 0; i < clients.size() - 1; i++) close(clients[i]);
  int last = clients.back();
  const unsigned char interrogate[] = {0x10, 0x02, 0x81, 0x01, 0x00, 0x00, 0x02, 0x05, 0x77, 0x10, 0x03};
  ASSERT_EQ(send(last, interrogate, sizeof interrogate, MSG_NOSIGNAL), (ssize_t)sizeof interrogate);
  std::string got;
  EXPECT_TRUE(tt::WaitFor(
      [&] {
        char buf[64];
        pollfd p = {last, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          ssize_t n = recv(last, buf, sizeof buf, 0);
          if (n > 0) got.append(buf, (size_t)n);
        }
        return got.size() >= 15;
      },
      kWaitMs));
  close(last);
}

}  // namespace
