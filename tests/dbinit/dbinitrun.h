/*
** Fixture code of the set-up program's tests: tarvik-dbinit run as a
** program on the test's own drive root.
*/
#ifndef TARVIK_DBINITRUN_H
#define TARVIK_DBINITRUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace dbinit {

// Runs the program with the arguments; its exit code and what it printed
// (both streams, in order).
inline int Run(const std::vector<std::string>& args, std::string* out) {
  std::string command = tt::ProgramPath("tarvik-dbinit");
  for (const std::string& a : args) command += " '" + a + "'";
  std::string file = tt::TestDir() + "/dbinit.out";
  auto child = tt::Child::Start({"/bin/sh", "-c", command + " 2>&1"}, {}, file);
  int code = -1;
  EXPECT_TRUE(child.Wait(30000, &code));
  *out = tt::ReadFile(file);
  return code;
}

// Only what the program printed to its standard output.
inline int RunForOutput(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {tt::ProgramPath("tarvik-dbinit")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string file = tt::TestDir() + "/dbinit.stdout";
  auto child = tt::Child::Start(argv, {}, file, tt::TestDir() + "/dbinit.stderr");
  int code = -1;
  EXPECT_TRUE(child.Wait(30000, &code));
  *out = tt::ReadFile(file);
  return code;
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace dbinit

#endif
