// Debug output: the hex dump's exact lines, cdebug's prefixes and modes, and
// the debug-string channel carrying whole lines from two processes to the
// viewer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include "libdebug.h"
#include "testsupport.h"

namespace {

std::vector<std::string> DumpLines(const std::vector<unsigned char>& bytes, unsigned int length) {
  std::vector<std::string> lines;
  ODHLines(
      bytes.data(), length, [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); },
      &lines);
  return lines;
}

TEST(HexDump, ThreeBytesMakeOneLineWithTheCharacterColumnAt56) {
  auto lines = DumpLines({0x41, 0x00, 0x7f}, 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0000: 41 00 7f " + std::string(41, ' ') + "A..");
  EXPECT_EQ(lines[0].find('A'), 56u);
}

TEST(HexDump, SeventeenBytesMakeTwoLines) {
  std::vector<unsigned char> bytes(17);
  for (int i = 0; i < 17; i++) bytes[i] = (unsigned char)('a' + i);
  auto lines = DumpLines(bytes, 17);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "0000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70   abcdefghijklmnop");
  EXPECT_EQ(lines[1], "0010: 71 " + std::string(47, ' ') + "q");
}

TEST(HexDump, LengthIsCappedAt8192Bytes) {
  std::vector<unsigned char> bytes(10000, 0x20);
  auto lines = DumpLines(bytes, 10000);
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines.back().substr(0, 6), "1ff0: ");
}

struct Recorder : ccallback {
  std::vector<std::string> lines;
  int Callback(int iId, int iMsg, int, int, int, unsigned char* lParam) override {
    EXPECT_EQ(iId, 0);
    EXPECT_EQ(iMsg, CDEBUG_TEXT);
    lines.emplace_back(reinterpret_cast<char*>(lParam));
    return 0;
  }
};

TEST(CDebug, PrefixModesAndOwnerCopies) {
  Recorder owner;
  cdebug named(&owner, "CIAC", 3);
  named.Debug("x=%d", 5);
  cdebug bare(&owner, "", 2);
  bare.Debug("plain %s", "text");
  // A format argument holding "%" travels unchanged.
  bare.Debug("%s", "100% sure %d");
  ASSERT_EQ(owner.lines.size(), 3u);
  EXPECT_EQ(owner.lines[0], "CIAC -> x=5");
  EXPECT_EQ(owner.lines[1], "plain text");
  EXPECT_EQ(owner.lines[2], "100% sure %d");

  named.SetMode(0);
  named.Debug("silent");
  EXPECT_EQ(owner.lines.size(), 3u);

  cdebug orphan(nullptr, "X", 2);  // bit 1 without an owner: silent
  EXPECT_EQ(orphan.iMode, 0);
}

TEST(CDebug, LongLinesAreCutAt1023Characters) {
  Recorder owner;
  cdebug d(&owner, "N", 2);
  std::string big(3000, 'z');
  d.Debug("%s", big.c_str());
  ASSERT_EQ(owner.lines.size(), 1u);
  EXPECT_EQ(owner.lines[0].size(), 1023u);
}

TEST(DebugChannel, NothingListensOnAFreshDesktop) { EXPECT_FALSE(PlatDebugListening()); }

TEST(DebugChannel, LinesFromTwoProcessesArriveWholeAtTheViewer) {
  std::string out = tt::TestDir() + "/view.txt";
  const int kPerWriter = 100;
  auto viewer = tt::Child::Start({"dbgview", "--plain", "--lines", std::to_string(2 * kPerWriter)}, {}, out);
  ASSERT_TRUE(tt::WaitFor([] { return PlatDebugListening() != 0; }, 5000));

  std::vector<pid_t> writers;
  for (int w = 0; w < 2; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      // The text and its line end go out as separate pieces, so the two
      // writers interleave pieces; the viewer must still print whole lines.
      std::string filler(200, (char)('A' + w));
      for (int i = 0; i < kPerWriter; i++) ODS("writer%d line %03d %s", w, i, filler.c_str());
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  int code = -1;
  ASSERT_TRUE(viewer.Wait(10000, &code));
  EXPECT_EQ(code, 0);

  std::istringstream in(tt::ReadFile(out));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), std::string("writer0 line 000 ").size() + 200) << line;
    char w = line[6];
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, (char)('A' + (w - '0'))));
    seen.insert(line.substr(0, 16));
  }
  EXPECT_EQ(seen.size(), (size_t)(2 * kPerWriter));
  // The viewer ended and lowered the flag.
  EXPECT_FALSE(PlatDebugListening());
}

// Runs dbgview with the arguments; its exit code (-1 when it did not end
// in time) and what it printed on each stream.
int RunViewer(const std::vector<std::string>& args, std::string* out, std::string* err, int waitMs = 10000) {
  std::string cmd = "'" + tt::ProgramPath("dbgview") + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::string o = tt::TestDir() + "/viewer.out", e = tt::TestDir() + "/viewer.err";
  auto c = tt::Child::Start({"/bin/sh", "-c", "exec " + cmd + " 2>'" + e + "'"}, {}, o);
  int code = -1;
  if (!c.Wait(waitMs, &code)) code = -1;
  *out = tt::ReadFile(o);
  *err = tt::ReadFile(e);
  return code;
}

TEST(Dbgview, CommandLineIsCheckedAndHelpIsNoError) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "usage: dbgview"},
      {{"-h"}, 0, "usage: dbgview"},
      {{"--lines", "0"}, 2, "from 1 to"},
      {{"--lines", "-5"}, 2, "from 1 to"},
      {{"--lines", "99999999999999999999"}, 2, "from 1 to"},
      {{"--lines", "2000000000"}, 2, "from 1 to"},
      {{"--lines", "3x"}, 2, "from 1 to"},
      {{"--lines", ""}, 2, "from 1 to"},
      {{"--frobnicate"}, 2, "usage: dbgview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::string out, err;
    EXPECT_EQ(RunViewer(c.args, &out, &err), c.code);
    EXPECT_NE((c.code == 0 ? out : err).find(c.says), std::string::npos) << out << err;
  }
  EXPECT_FALSE(PlatDebugListening());
}

// A second viewer does not take the channel from the first: it is refused
// and says which process listens.
TEST(Dbgview, ASecondViewerIsRefusedAndTheFirstKeepsTheChannel) {
  std::string out = tt::TestDir() + "/first.txt";
  auto first = tt::Child::Start({"dbgview", "--plain", "--lines", "1"}, {}, out);
  ASSERT_TRUE(tt::WaitFor([] { return PlatDebugViewerProcess() != 0; }, 10000));
  std::string secondOut, secondErr;
  EXPECT_EQ(RunViewer({"--plain"}, &secondOut, &secondErr), 1);
  EXPECT_NE(secondErr.find("process " + std::to_string(first.Pid())), std::string::npos) << secondErr;
  ODS("still the first's");
  int code = -1;
  ASSERT_TRUE(first.Wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(tt::ReadFile(out), "still the first's\n");
}

// Text that never ends its line is printed in cut lines of 16384 bytes, not
// held for ever; lines that end come whole as before.
TEST(Dbgview, TextWithoutALineEndIsPrintedInCutLines) {
  std::string out = tt::TestDir() + "/cut.txt";
  auto viewer = tt::Child::Start({"dbgview", "--plain", "--lines", "3"}, {}, out);
  ASSERT_TRUE(tt::WaitFor([] { return PlatDebugListening() != 0; }, 10000));
  std::string piece(4096, 'q');
  for (int i = 0; i < 8; i++) OutputDebugStringA(piece.c_str());  // 32768 bytes, no line end
  OutputDebugStringA("tail\n");
  int code = -1;
  ASSERT_TRUE(viewer.Wait(10000, &code));
  EXPECT_EQ(code, 0);
  std::string cut = std::string(16384, 'q') + " [line cut]\n";
  EXPECT_EQ(tt::ReadFile(out), cut + cut + "tail\n");
}

}  // namespace
