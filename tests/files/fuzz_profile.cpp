// Fuzz target for the profile-file text code. The input is a section, a key
// and a value, each ended by a NUL, then the file's text (any bytes); without
// three NULs the whole input is the text. Checks, besides no crash or hang:
// the text survives parsing unchanged; a write reads back as written and
// leaves every other key's value alone; deleted sections are gone.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asciicase.h"
#include "profiletext.h"

namespace {

using Pair = std::pair<std::string, std::string>;

void Check(bool ok) {
  if (!ok) abort();
}

// Up to 64 (section, key) pairs of the text with their values.
std::vector<std::pair<Pair, std::string>> Snapshot(std::string_view text) {
  std::vector<std::pair<Pair, std::string>> out;
  for (const std::string& s : plat::IniSectionNames(text)) {
    std::vector<std::string> keys;
    plat::IniKeyNames(text, s, &keys);
    for (const std::string& k : keys) {
      std::string v;
      Check(plat::IniFind(text, s, k, &v));
      out.push_back({{s, k}, v});
      if (out.size() >= 64) return out;
    }
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return plat::AsciiSameNoCase(plat::IniTrim(a), plat::IniTrim(b));
}

// Every pair of before, other than the one edited (or the edited section's,
// when key is null), reads the same in after.
void OthersUnchanged(const std::vector<std::pair<Pair, std::string>>& before, std::string_view after,
                     std::string_view section, const std::string* key) {
  for (const auto& [pair, value] : before) {
    if (SameName(pair.first, section) && (!key || SameName(pair.second, *key))) continue;
    std::string now;
    Check(plat::IniFind(after, pair.first, pair.second, &now));
    Check(now == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string section = "s", key = "k", value = "v";
  std::string_view text = in;
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  size_t c = b == std::string_view::npos ? b : in.find('\0', b + 1);
  if (c != std::string_view::npos) {
    section = std::string(in.substr(0, a));
    key = std::string(in.substr(a + 1, b - a - 1));
    value = std::string(in.substr(b + 1, c - b - 1));
    text = in.substr(c + 1);
  }

  // Parsing keeps every byte.
  plat::IniDoc doc = plat::IniParse(text);
  Check(plat::IniSerialise(doc) == text);
  std::vector<std::string> lines;
  plat::IniSectionLines(text, section, &lines);
  auto before = Snapshot(text);

  if (!plat::IniValidSection(section) || !plat::IniValidKey(key) || !plat::IniValidValue(value)) return 0;

  // A write reads back (trimmed, as reads trim) and touches nothing else.
  {
    plat::IniDoc d = plat::IniParse(text);
    plat::IniSet(&d, section, key.c_str(), value.c_str());
    std::string after = plat::IniSerialise(d);
    std::string got;
    Check(plat::IniFind(after, section, key, &got));
    Check(got == plat::IniTrim(value));
    OthersUnchanged(before, after, section, &key);
    // Writing the same again changes nothing.
    plat::IniDoc again = plat::IniParse(after);
    if (plat::IniTrim(value) == value) Check(!plat::IniSet(&again, section, key.c_str(), value.c_str()));
  }
  // Deleting a key touches nothing else.
  {
    plat::IniDoc d = plat::IniParse(text);
    plat::IniSet(&d, section, key.c_str(), nullptr);
    OthersUnchanged(before, plat::IniSerialise(d), section, &key);
  }
  // Deleting a section removes every header of it.
  {
    plat::IniDoc d = plat::IniParse(text);
    plat::IniSet(&d, section, nullptr, nullptr);
    std::string after = plat::IniSerialise(d);
    for (const std::string& s : plat::IniSectionNames(after)) Check(!SameName(s, section));
    OthersUnchanged(before, after, section, nullptr);
  }
  // Replacing a section's lines.
  std::string line = key + "=" + value;
  if (plat::IniValidLine(line)) {
    plat::IniDoc d = plat::IniParse(text);
    plat::IniReplaceSection(&d, section, {line});
    std::string after = plat::IniSerialise(d);
    std::string got;
    Check(plat::IniFind(after, section, key, &got));
    Check(got == plat::IniTrim(value));
    OthersUnchanged(before, after, section, nullptr);
  }
  return 0;
}
