// Process start: the Windows command-line rules, the program search with
// "name.exe" found as "name", missing programs, handles (wait, exit code,
// terminate, close), no inherited descriptors, reaping, and WaitForInputIdle.
// Stop signals as a posted message, with the grace period and the second
// signal that end a program that does not stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgcore.h"
#include "testsupport.h"

namespace {

struct Started {
  BOOL ok = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION pi{};
};

Started Start(const std::string& commandLine, BOOL inherit = FALSE) {
  Started s;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = 1;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  SetLastError(0);
  s.ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit,
                        CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &si, &s.pi);
  s.error = GetLastError();
  return s;
}

// Waits for the child and closes its handles; returns its exit code.
DWORD Finish(Started& s) {
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_TRUE(CloseHandle(s.pi.hThread));
  EXPECT_TRUE(CloseHandle(s.pi.hProcess));
  return code;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(tt::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct SplitCase {
  const char* tail;
  std::vector<std::string> args;
};

TEST(CreateProcess, SplitsTheCommandLineAsWindowsDoes) {
  const SplitCase cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},          // backslashes not before a quote are literal
      {"a\\\"b", {"a\"b"}},                        // \" is a quote
      {"\"a\\\\\" b", {"a\\", "b"}},               // \\" is one backslash, then the quote closes
      {"\"x\\\\\\\"y\"", {"x\\\"y"}},              // \\\" is a backslash and a quote
      {"a\"b c\"d e", {"ab cd", "e"}},             // quotes inside an argument
      {"\"\" x", {"", "x"}},                       // an empty argument
      {"\"a\"\"b\"", {"a\"b"}},                    // "" inside quotes is a quote
      {"a\tb", {"a", "b"}},
  };
  std::string file = tt::TestDir() + "/args.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    unlink(file.c_str());
    Started s = Start("platform_peer.exe args " + file + " " + c.tail);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 0u);
    EXPECT_EQ(Lines(file), c.args);
  }
}

TEST(CreateProcess, FindsNameDotExeAsNameInTheProgramsFolderEvenFromElsewhere) {
  ASSERT_EQ(chdir(tt::TestDir().c_str()), 0);  // not the folder of the programs
  Started s = Start("platform_peer.exe exit 7");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 7u);
  // A quoted program name, and a program found through PATH.
  s = Start("\"platform_peer\" exit 9");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 9u);
  s = Start("sh -c \"exit 3\"");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 3u);
}

TEST(CreateProcess, AProgramNamedByAWindowsPathIsFoundInTheDriveMapping) {
  // The program installed as C:\Tools\peer (no extension, other case).
  char dir[4096];
  ASSERT_TRUE(PlatPathToNative("C:\\Tools", dir, sizeof dir));
  ASSERT_EQ(_mkdir("C:\\Tools"), 0);
  std::string target = std::string(dir) + "/peer";
  ASSERT_EQ(symlink(tt::ProgramPath("platform_peer").c_str(), target.c_str()), 0);
  Started s = Start("C:\\TOOLS\\Peer.exe exit 4");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 4u);
  // Relative to the current folder of the drive mapping.
  ASSERT_EQ(_chdir("C:\\"), 0);
  s = Start("tools\\peer.exe exit 5");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 5u);
  s = Start("C:\\Tools\\missing.exe");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST(CreateProcess, AMissingProgramFailsWithFileNotFound) {
  for (const char* line : {"no_such_program.exe 5", "no_such_program", "./nowhere/x.exe", ""}) {
    SCOPED_TRACE(line);
    Started s = Start(line);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, (DWORD)ERROR_FILE_NOT_FOUND);
  }
}

TEST(CreateProcess, TheChildInheritsNoDescriptorsButItsStandardOnes) {
  int keep = dup(1);  // a descriptor the child must not see
  std::string file = tt::TestDir() + "/fds.txt";
  Started s = Start("platform_peer fds " + file);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(Finish(s), 0u);
  // 0, 1, 2 and the idle pipe (3).
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"0", "1", "2", "3"}));
  close(keep);
}

TEST(ProcessHandles, ExitCodeTerminationAndBadHandles) {
  Started s = Start("platform_peer sleep 60000");
  ASSERT_TRUE(s.ok) << s.error;
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 10), WAIT_TIMEOUT);
  EXPECT_NE(s.pi.dwProcessId, 0u);
  EXPECT_TRUE(TerminateProcess(s.pi.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 30000), WAIT_OBJECT_0);  // the thread handle ends with it
  EXPECT_EQ(Finish(s), 42u);

  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForInputIdle(bogus, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(bogus));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(s.pi.hProcess));  // closed already
}

TEST(ProcessHandles, AChildWhoseHandlesAreClosedIsReapedWhenItEnds) {
  Started s = Start("platform_peer sleep 100");
  ASSERT_TRUE(s.ok) << s.error;
  std::string proc = "/proc/" + std::to_string(s.pi.dwProcessId);
  EXPECT_TRUE(CloseHandle(s.pi.hThread));
  EXPECT_TRUE(CloseHandle(s.pi.hProcess));
  // A zombie would keep its /proc entry.
  EXPECT_TRUE(tt::WaitFor([&] { return access(proc.c_str(), F_OK) != 0; }, 20000));
}

TEST(ProcessHandles, WhileLetGoChildrenRunTheReaperSleeps) {
  // As a driver's two companions, for months.
  Started a = Start("platform_peer sleep 100"), b = Start("platform_peer sleep 100");
  ASSERT_TRUE(a.ok && b.ok);
  for (Started* s : {&a, &b}) {
    EXPECT_TRUE(CloseHandle(s->pi.hThread));
    EXPECT_TRUE(CloseHandle(s->pi.hProcess));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A reaper that looks every 50 ms would wake about 20 times a second.
  unsigned long before = plat::ReaperRounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(plat::ReaperRounds() - before, 2ul);
  // And still collects them as they end.
  for (Started* s : {&a, &b}) kill((pid_t)s->pi.dwProcessId, SIGTERM);
  for (Started* s : {&a, &b}) {
    std::string proc = "/proc/" + std::to_string(s->pi.dwProcessId);
    EXPECT_TRUE(tt::WaitFor([&] { return access(proc.c_str(), F_OK) != 0; }, 20000));
  }
}

TEST(WaitForInputIdle, ReturnsOnceTheChildWaitsForMessagesWithItsWindowInPlace) {
  // The child makes its window only after 300 ms, then waits for messages.
  Started s = Start("platform_peer.exe idle 300 IdleWindow");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(WaitForInputIdle(s.pi.hProcess, 20000), 0u);
  EXPECT_NE(FindWindowA(nullptr, "IdleWindow"), nullptr);
  EXPECT_EQ(WaitForInputIdle(s.pi.hProcess, 0), 0u);  // stays idle
  TerminateProcess(s.pi.hProcess, 1);
  Finish(s);
}

TEST(WaitForInputIdle, TimesOutForABusyChildAndReturnsForOneThatEnded) {
  Started busy = Start("platform_peer sleep 60000");
  ASSERT_TRUE(busy.ok);
  EXPECT_EQ(WaitForInputIdle(busy.pi.hProcess, 100), (DWORD)WAIT_TIMEOUT);
  TerminateProcess(busy.pi.hProcess, 1);
  Finish(busy);

  Started ended = Start("platform_peer exit 0");
  ASSERT_TRUE(ended.ok);
  EXPECT_EQ(WaitForInputIdle(ended.pi.hProcess, 20000), 0u);
  Finish(ended);
}

// A child that first idles after its parent stopped waiting (and let its
// handles go) finds the idle pipe without a reader: it must live on, not die
// of SIGPIPE, which a busy machine turned into companions that vanished.
TEST(WaitForInputIdle, AChildThatIdlesAfterTheParentGaveUpLivesOn) {
  Started late = Start("platform_peer.exe idle 1500 LateIdleWindow");
  ASSERT_TRUE(late.ok) << late.error;
  EXPECT_EQ(WaitForInputIdle(late.pi.hProcess, 100), (DWORD)WAIT_TIMEOUT);
  CloseHandle(late.pi.hProcess);
  CloseHandle(late.pi.hThread);
  HWND window = nullptr;
  ASSERT_TRUE(tt::WaitFor([&] { return (window = FindWindowA(nullptr, "LateIdleWindow")) != nullptr; }, 20000));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  ASSERT_GT(pid, 0u);
  // Well past its first idle moment, it still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kill((pid_t)pid, 0), 0);
  EXPECT_TRUE(IsWindow(window));
  kill((pid_t)pid, SIGKILL);
}

// ---- Stop signals ----

struct StopCase {
  const char* name;
  std::vector<std::string> args;  // of "platform_peer stop"
  std::vector<int> signals;       // sent one after another, each once the last was taken
  const char* heard;              // what the peer printed
  int code;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStops[] = {
    {"ToTheThreadWhichStops", {"0", "leave"}, {SIGTERM}, "ready\nstop 15\n", 0},
    {"ToAWindowWhichStops", {"0", "window"}, {SIGINT}, "ready\nstop 2 window\n", 0},
    {"AStuckProgramEndsAfterItsGrace", {"300", "stay"}, {SIGTERM}, "ready\nstop 15\n", 128 + SIGTERM},
    {"ASecondSignalEndsItAtOnce", {"0", "stay"}, {SIGINT, SIGINT}, "ready\nstop 2\n", 128 + SIGINT},
};

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, BecomesAMessage) {
  const StopCase& c = GetParam();
  std::string out = tt::TestDir() + "/stop.out";
  std::vector<std::string> argv = {"platform_peer", "stop"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  tt::Child child = tt::Child::Start(argv, {}, out);
  ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out) == "ready\n"; }, 10000));
  for (int sig : c.signals) {
    kill(child.Pid(), sig);
    // The next signal once this one has been told to the program.
    ASSERT_TRUE(tt::WaitFor([&] { return tt::ReadFile(out).find("stop") != std::string::npos || !child.Running(); },
                            10000));
  }
  int code = -1;
  ASSERT_TRUE(child.Wait(10000, &code));
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(tt::ReadFile(out), c.heard);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
