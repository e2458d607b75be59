// The encoder's frames checked by an independent BER parser: openssl's
// asn1parse reads each frame's SEQUENCE (indefinite lengths, context,
// private and application tags) and the structure it prints must be the
// parameter's container tree with the right value. openssl refuses tag
// numbers of 2^31 and above, so the frame's own tag (0xFFFFACDC) and its
// closing end-of-contents are checked here byte for byte instead.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "embercodec.h"
#include "embertest.h"
#include "testsupport.h"

namespace {

// Runs asn1parse on the frame's SEQUENCE and returns one line per element:
// "depth cons|prim type[ :value]", spaces collapsed. Fails the test when
// openssl reports an error.
std::vector<std::string> Asn1Parse(const std::vector<uint8_t>& frame) {
  std::vector<std::string> lines;
  // The frame is at least 13 bytes: a seven-byte head, a two-byte tail, and at least four bytes
  // for the SEQUENCE between them. Shorter frames fail the test and return no lines.
  EXPECT_GE(frame.size(), 13u);
  if (frame.size() < 13) return lines;
  // The head holds the frame's own tag, which asn1parse cannot read, so it is compared byte for
  // byte here instead.
  EXPECT_EQ(et::ToHex(et::Bytes(frame.begin(), frame.begin() + 7)), "7f8ffffed95c80");
  EXPECT_EQ(et::ToHex(et::Bytes(frame.end() - 2, frame.end())), "0000");

  std::string path = tt::TestDir() + "/frame.der";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (!f) return lines;
  fwrite(frame.data(), 1, frame.size(), f);
  fclose(f);

  // The offset of 7 and the length of size minus 9 give openssl only the SEQUENCE. For a 50-byte
  // frame, it parses bytes 7 through 47 and leaves out the closing two. Stderr is merged into the
  // output so that openssl's errors show in the failure message.
  std::string cmd = "openssl asn1parse -inform DER -in '" + path + "' -offset 7 -length " +
                    std::to_string(frame.size() - 9) + " -i 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return lines;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The value from pclose is nonzero when openssl exits with an error.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;

  // The pattern captures the depth, cons or prim, and the rest of the line. l=\S+ also accepts
  // "inf", which openssl prints for indefinite lengths. For example, "0:d=0 hl=2 l=inf cons:
  // SEQUENCE" becomes "0 cons SEQUENCE".
  static const std::regex line(R"(^\s*\d+:d=\s*(\d+)\s+hl=\s*\d+\s+l=\s*\S+\s+(cons|prim):\s*(.*?)\s*$)");
  static const std::regex spaces(" +");
  size_t start = 0;
  // A trailing newline moves start to the end of the output, so no empty line is checked. An empty
  // line in the middle would fail the match.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "openssl printed: " << l;
      continue;
    }
    lines.push_back(m[1].str() + " " + m[2].str() + " " + std::regex_replace(m[3].str(), spaces, " "));
  }
  return lines;
}

// The lines asn1parse must print for one parameter.
std::vector<std::string> Expected(const std::vector<uint32_t>& path, const std::string& value) {
  // Each path element adds a tagged container and a SET one level deeper. The first four elements
  // use context tags and the rest use private tags. A value sits in application 3 with the
  // primitive one level below it. For the path {4,1,1,6,1}, the containers run from depth 1 to
  // depth 10, the application tag is at depth 11 and the value at depth 12. A query ends at its
  // SET.
  std::vector<std::string> lines = {"0 cons SEQUENCE"};
  int d = 1;
  for (size_t i = 0; i < path.size(); i++) {
    lines.push_back(std::to_string(d++) + " cons " + (i < 4 ? "cont" : "priv") + " [ " + std::to_string(path[i]) + " ]");
    lines.push_back(std::to_string(d++) + " cons SET");
  }
  if (!value.empty()) {
    lines.push_back(std::to_string(d++) + " cons appl [ 3 ]");
    lines.push_back(std::to_string(d) + " prim " + value);
  }
  // Only the SEQUENCE's end-of-contents is printed, at depth 1.
  lines.push_back("1 prim EOC");
  return lines;
}

TEST(EmberAsn1, RequestFramesParseAsTheirContainerTree) {
  struct Case {
    std::string request;
    std::vector<uint32_t> path;
    std::string value;  // as asn1parse shows it; "" for a query
  };
  const Case cases[] = {
      {"4,1,1,6,1,1000", {4, 1, 1, 6, 1}, "INTEGER :03E8"},
      {"4,1,7,10,1,-42", {4, 1, 7, 10, 1}, "INTEGER :-2A"},
      {"4,1,1,6,1,-9223372036854775808", {4, 1, 1, 6, 1}, "INTEGER :-8000000000000000"},
      {"4,7,255,98,1,1020", {4, 7, 255, 98, 1}, "INTEGER :03FC"},
      {"4,512,12,98,1,0", {4, 512, 12, 98, 1}, "INTEGER :00"},
      {"6,253,348,4,0,1", {6, 253, 348, 4, 0}, "INTEGER :01"},
      {"4,1,12,19,3,-1", {4, 1, 12, 19, 3}, ""},
      {"4,2,303,25,11,???", {4, 2, 303, 25, 11}, ""},
      {"4,6,3,0,0,???", {4, 6, 3, 0, 0}, ""},
      {"4,1,4,1,1,-1", {4, 1, 4, 1, 1}, ""},
      {"4,6,3,0,0,Main~Vocal", {4, 6, 3, 0, 0}, "UTF8STRING :Main Vocal"},
      {"4,33,2,0,0,AFL~Main", {4, 33, 2, 0, 0}, "UTF8STRING :AFL Main"},
      {"4,1,4,1,1,42", {4, 1, 4, 1, 1}, "UTF8STRING :42"},
      {"4,1,3,9,2,1.5", {4, 1, 3, 9, 2}, "UTF8STRING :1.5"},
      {"4,6,1,0,0," + std::string(200, 'x'), {4, 6, 1, 0, 0}, "UTF8STRING :" + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::vector<uint8_t> frame;
    ember::Status s = ember::EncodeRequest(c.request, &frame);
    ASSERT_TRUE(s.ok) << s.reason;
    EXPECT_EQ(Asn1Parse(frame), Expected(c.path, c.value));
  }
}

// Parameters whose paths share a leading part share those containers. The first two branch at the
// fifth element, the third at depth 3, and the query at depth 1.
TEST(EmberAsn1, ManyParametersParseAsSiblingContainers) {
  auto param = [](std::vector<uint32_t> path, int64_t v) {
    ember::Param p;
    for (int i = 0; i < 5; i++) p.path[i] = path[i];
    p.value.type = ember::Type::Integer;
    p.value.integer = v;
    return p;
  };
  std::vector<ember::Param> ps = {param({4, 1, 2, 19, 8}, 1), param({4, 1, 2, 19, 3}, 0), param({4, 7, 1, 98, 1}, 900)};
  ember::Param query = param({6, 253, 301, 4, 0}, 0);
  // With no value type, the query stops at an empty SET at depth 10.
  query.value.type = ember::Type::None;
  ps.push_back(query);
  std::vector<uint8_t> frame;
  ember::EncodeFrame(ps.data(), ps.size(), &frame);
  std::vector<std::string> want = {
      "0 cons SEQUENCE",
      "1 cons cont [ 4 ]", "2 cons SET",
      "3 cons cont [ 1 ]", "4 cons SET", "5 cons cont [ 2 ]", "6 cons SET", "7 cons cont [ 19 ]", "8 cons SET",
      "9 cons priv [ 8 ]", "10 cons SET", "11 cons appl [ 3 ]", "12 prim INTEGER :01",
      "9 cons priv [ 3 ]", "10 cons SET", "11 cons appl [ 3 ]", "12 prim INTEGER :00",
      "3 cons cont [ 7 ]", "4 cons SET", "5 cons cont [ 1 ]", "6 cons SET", "7 cons cont [ 98 ]", "8 cons SET",
      "9 cons priv [ 1 ]", "10 cons SET", "11 cons appl [ 3 ]", "12 prim INTEGER :0384",
      "1 cons cont [ 6 ]", "2 cons SET", "3 cons cont [ 253 ]", "4 cons SET", "5 cons cont [ 301 ]", "6 cons SET",
      "7 cons cont [ 4 ]", "8 cons SET", "9 cons priv [ 0 ]", "10 cons SET",
      "1 prim EOC",
  };
  EXPECT_EQ(Asn1Parse(frame), want);
}

}  // namespace
