// Execute and the panel-window functions against a real child program
// (general_probe) on the test's own desktop and drive: the error code of a
// missing program, the current folder set from the program's folder or left
// alone, the wait for the child to become idle, and finding, raising and
// closing a program's panel window by its title.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "libgeneral.h"
#include "testsupport.h"

namespace {

std::string Cwd() {
  char buf[1024];
  return _getcwd(buf, sizeof buf) ? buf : "<error>";
}

std::string Get(const std::string& winPath) { return tt::ReadWinFile(winPath); }

// Where the probe recorded the folder it started in.
std::string ProbeFolder(const std::string& title) { return Get("c:\\probe_" + title + ".txt"); }

// Closes a probe's window (which ends the probe) and waits until it is gone.
void Dismiss(const char* title) {
  HWND hwnd = FindWindowA(nullptr, title);
  if (hwnd) SendMessageA(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(tt::WaitFor([&] { return FindWindowA(nullptr, title) == nullptr; }, 10000)) << title;
}

// A copy of the probe program at a Windows path of the drive.
void InstallProbe(const std::string& folderOnC) {
  std::string folder = std::string(PlatDrivesRoot()) + "/c/" + folderOnC;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(tt::ProgramPath("general_probe"), folder + "/general_probe",
                             std::filesystem::copy_options::overwrite_existing);
}

class Execute : public ::testing::Test {
 protected:
  void SetUp() override {
    _mkdir("c:\\work");
    ASSERT_EQ(_chdir("c:\\work"), 0);
  }
};

TEST_F(Execute, AMissingProgramGivesFileNotFound) {
  EXPECT_EQ(::Execute("no_such_program.exe 7", 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Cwd(), "C:\\work");
  // A missing program in a folder that exists: the folder is still entered first.
  _mkdir("c:\\empty");
  EXPECT_EQ(::Execute("C:\\empty\\no_such_program.exe 7", 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Cwd(), "C:\\empty");
}

TEST_F(Execute, AProgramWithoutAFolderRunsInTheCurrentFolderAndIsIdleOnReturn) {
  ASSERT_EQ(::Execute("general_probe.exe PROBE___.001", 1), 0);
  // Execute waited until the probe sat in its message loop: its window is there.
  EXPECT_NE(FindWindowA(nullptr, "PROBE___.001"), nullptr);
  EXPECT_EQ(Cwd(), "C:\\work");
  EXPECT_EQ(ProbeFolder("PROBE___.001"), "C:\\work");
  Dismiss("PROBE___.001");
}

TEST_F(Execute, AProgramWithAFolderRunsInThatFolder) {
  InstallProbe("tools");
  InstallProbe("my tools");
  struct {
    const char* command;
    const char* title;
    const char* folder;
  } cases[] = {
      {"C:\\tools\\general_probe.exe PROBE___.002", "PROBE___.002", "C:\\tools"},
      {"c:/tools/general_probe PROBE___.003", "PROBE___.003", "C:\\tools"},
      {"\"C:\\my tools\\general_probe.exe\" PROBE___.004", "PROBE___.004", "C:\\my tools"},
      {"C:\\TOOLS\\General_Probe.EXE PROBE___.007", "PROBE___.007", "C:\\tools"},
      {"  C:\\\"my tools\"\\general_probe PROBE___.008", "PROBE___.008", "C:\\my tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(_chdir("c:\\work"), 0);
    int rc = ::Execute(c.command, 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Cwd(), c.folder);
    if (rc != 0) continue;
    EXPECT_NE(FindWindowA(nullptr, c.title), nullptr);
    EXPECT_EQ(ProbeFolder(c.title), c.folder);
    Dismiss(c.title);
  }
}

TEST_F(Execute, AFolderInAnArgumentLeavesTheCurrentFolderAlone) {
  ASSERT_EQ(::Execute("general_probe.exe PROBE___.005 C:\\data\\in.txt", 1), 0);
  EXPECT_EQ(Cwd(), "C:\\work");
  EXPECT_EQ(ProbeFolder("PROBE___.005"), "C:\\work");
  Dismiss("PROBE___.005");
}

TEST_F(Execute, ACommandLongerThan383CharactersIsRefused) {
  std::string command = "general_probe.exe PROBE___.006 " + std::string(400, 'x');
  EXPECT_EQ(::Execute(command.c_str(), 1), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ProbeFolder("PROBE___.006"), "<missing>");
}

TEST_F(Execute, PanelWindowsAreFoundByTheProgramsNameAndNumber) {
  ASSERT_EQ(::Execute("general_probe PANEL___.005", 1), 0);
  ASSERT_EQ(::Execute("general_probe LONGPROG.012", 1), 0);
  struct {
    const char* path;
    int number;
    bool found;
  } cases[] = {
      {"C:\\apps\\panel.exe", 5, true},
      {"C:\\apps\\Panel", 5, true},
      {"D:\\x.y\\panel.v2.exe", 5, true},
      {"C:\\x\\longprogramname.exe", 12, true},
      {"panel.exe", 5, false},  // no folder: no panel
      {"C:/apps/panel.exe", 5, false},
      {"C:\\apps\\panel.exe", 6, false},
      {"C:\\apps\\panels.exe", 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BringApplCorePanelToTop(c.path, c.number), c.found) << c.path;

  HWND panel = FindWindowA(nullptr, "PANEL___.005");
  ASSERT_NE(panel, nullptr);
  SetForegroundWindowEx(panel);
  EXPECT_TRUE(IsWindow(panel));

  EXPECT_FALSE(DismissApplCorePanel("panel.exe", 5));
  EXPECT_NE(FindWindowA(nullptr, "PANEL___.005"), nullptr);
  EXPECT_TRUE(DismissApplCorePanel("C:\\apps\\panel.exe", 5));
  EXPECT_TRUE(tt::WaitFor([] { return FindWindowA(nullptr, "PANEL___.005") == nullptr; }, 10000));
  EXPECT_FALSE(DismissApplCorePanel("C:\\apps\\panel.exe", 5));
  EXPECT_TRUE(DismissApplCorePanel("C:\\x\\LongProgramName.exe", 12));
  EXPECT_TRUE(tt::WaitFor([] { return FindWindowA(nullptr, "LONGPROG.012") == nullptr; }, 10000));
}

}  // namespace
