/*
** The text of private profile (INI) files: classifying lines, looking up
** keys, and editing one line while every other byte stays as it was. No
** file access here (profile.cpp does that); the fuzz target feeds this code
** arbitrary text.
*/
#include "profiletext.h"

#include "asciicase.h"

namespace plat {

namespace {

// The byte-order mark. ForEachLine skips it when it opens the text, and IniParse keeps it in
// doc.bom so that IniSerialise writes it back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A carriage return counts as blank. A '\r' that does not end a line then drops out of names and
// values when they are trimmed, for example the '\r' of a last line that has no '\n'.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Calls f(line) for each line of the text, line ends removed.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line has no '\n', and its trailing '\r' is not removed here; IniTrim removes it
    // later. Only a '\r' directly before '\n' counts as part of the line end.
    if (nl == std::string_view::npos) {
      text = std::string_view();
    } else {
      text.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // f returns false to stop the walk; IniFind does this at its first match.
    if (!f(line)) return;
  }
}

// Either character is refused in names and values, because once written it would split the line or
// be trimmed away.
bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Gives the line its file's newline when it has none, so that a line inserted after the
// unterminated last line does not join it. An index past the end is ignored.
void EnsureLineEnd(IniDoc* doc, size_t index) {
  if (index < doc->lines.size() && doc->lines[index].eol.empty()) doc->lines[index].eol = doc->newline;
}

}  // namespace

std::string_view IniTrim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The size check keeps a lone quote from being both the opening and the closing one. Quotes that
// differ, as in 'abc", are kept: "a b" gives a b, 'abc" stays as it is.
std::string_view IniUnquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The ';' test comes before '[', so ";[x]" is a comment. A header without ']' takes the rest of
// the line as its name ("[abc" gives abc), and text after ']' is ignored.
IniKind IniClassify(std::string_view line, std::string_view* name, std::string_view* value) {
  std::string_view t = IniTrim(line);
  if (t.empty()) return INI_BLANK;
  if (t[0] == ';') return INI_COMMENT;
  if (t[0] == '[') {
    std::string_view inner = t.substr(1);
    size_t close = inner.find(']');
    if (name) *name = IniTrim(inner.substr(0, close));
    return INI_SECTION;
  }
  // Only the first '=' splits: "a = b=c" gives key a and value "b=c". "=x" gives an empty key.
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return INI_OTHER;
  if (name) *name = IniTrim(t.substr(0, eq));
  if (value) *value = IniTrim(t.substr(eq + 1));
  return INI_KEY;
}

// inSection is recomputed at every header, so a section written under two headers is searched
// under both. Key lines before any header are never matched.
bool IniFind(std::string_view text, std::string_view section, std::string_view key, std::string* value) {
  section = IniTrim(section);
  key = IniTrim(key);
  bool inSection = false, found = false;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view n, v;
    IniKind kind = IniClassify(line, &n, &v);
    if (kind == INI_SECTION) {
      inSection = AsciiSameNoCase(n, section);
    } else if (inSection && kind == INI_KEY && AsciiSameNoCase(n, key)) {
      if (value) value->assign(v.data(), v.size());
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// The duplicate check is a linear scan that compares without regard to case, so "[Abc]" then
// "[ABC]" yields only Abc.
std::vector<std::string> IniSectionNames(std::string_view text) {
  std::vector<std::string> names;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view n;
    if (IniClassify(line, &n, nullptr) == INI_SECTION) {
      bool seen = false;
      for (const std::string& s : names) seen = seen || AsciiSameNoCase(s, n);
      if (!seen) names.emplace_back(n);
    }
    return true;
  });
  return names;
}

// any becomes true when a matching header exists even if it has no keys. This lets callers tell an
// empty section from a missing one.
bool IniKeyNames(std::string_view text, std::string_view section, std::vector<std::string>* names) {
  section = IniTrim(section);
  names->clear();
  bool inSection = false, any = false;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view n;
    IniKind kind = IniClassify(line, &n, nullptr);
    if (kind == INI_SECTION) {
      inSection = AsciiSameNoCase(n, section);
      any = any || inSection;
    } else if (inSection && kind == INI_KEY) {
      bool seen = false;
      for (const std::string& s : *names) seen = seen || AsciiSameNoCase(s, n);
      if (!seen) names->emplace_back(n);
    }
    return true;
  });
  return any;
}

// Blank and comment lines are left out. Key lines are rebuilt from the trimmed parts: "  a = 1 "
// becomes "a=1".
bool IniSectionLines(std::string_view text, std::string_view section, std::vector<std::string>* lines) {
  section = IniTrim(section);
  lines->clear();
  bool inSection = false, any = false;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view n, v;
    IniKind kind = IniClassify(line, &n, &v);
    if (kind == INI_SECTION) {
      inSection = AsciiSameNoCase(n, section);
      any = any || inSection;
    } else if (inSection && kind == INI_KEY) {
      lines->push_back(std::string(n) + "=" + std::string(v));
    } else if (inSection && kind == INI_OTHER) {
      lines->emplace_back(IniTrim(line));
    }
    return true;
  });
  return any;
}

// A ']' would cut the name short when the header is read back.
bool IniValidSection(std::string_view section) {
  return !HasLineEnd(section) && section.find(']') == std::string_view::npos;
}

// A key holding '=' would split wrongly, and a key starting with ';' or '[' would be read back as
// a comment or a header. An empty key passes.
bool IniValidKey(std::string_view key) {
  if (HasLineEnd(key) || key.find('=') != std::string_view::npos) return false;
  std::string_view t = IniTrim(key);
  return t.empty() || (t[0] != ';' && t[0] != '[');
}

bool IniValidValue(std::string_view value) { return !HasLineEnd(value); }

// Only a leading '[' is refused, because that line would open a new section. Comments and key
// lines pass.
bool IniValidLine(std::string_view line) {
  if (HasLineEnd(line)) return false;
  std::string_view t = IniTrim(line);
  return t.empty() || t[0] != '[';
}

// Each line keeps its own line end, so IniSerialise(IniParse(t)) gives t again, mixed "\n" and
// "\r\n" included.
IniDoc IniParse(std::string_view text) {
  IniDoc doc;
  if (text.substr(0, kBom.size()) == kBom) {
    doc.bom = std::string(kBom);
    text.remove_prefix(kBom.size());
  }
  while (!text.empty()) {
    size_t nl = text.find('\n');
    IniLine line;
    if (nl == std::string_view::npos) {
      line.text = std::string(text);
      text = std::string_view();
    } else {
      // The nl > 0 test keeps the lookback inside the text when a line is empty and starts at
      // offset zero.
      bool crlf = nl > 0 && text[nl - 1] == '\r';
      line.text = std::string(text.substr(0, crlf ? nl - 1 : nl));
      line.eol = crlf ? "\r\n" : "\n";
      text.remove_prefix(nl + 1);
    }
    doc.lines.push_back(std::move(line));
  }
  doc.newline = (!doc.lines.empty() && !doc.lines[0].eol.empty()) ? doc.lines[0].eol : "\r\n";
  return doc;
}

std::string IniSerialise(const IniDoc& doc) {
  std::string out = doc.bom;
  for (const IniLine& line : doc.lines) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

// Every path that returns true leaves the document ready to serialise; a false return means the
// document is unchanged.
bool IniSet(IniDoc* doc, std::string_view section, const char* key, const char* value) {
  section = IniTrim(section);
  std::vector<IniLine>& lines = doc->lines;

  // Removes each header of the section and every line up to the next header of another section.
  // Lines before the first header are never removed, because inSection starts out false.
  if (!key) {
    bool inSection = false, changed = false;
    std::vector<IniLine> kept;
    for (IniLine& line : lines) {
      std::string_view n;
      if (IniClassify(line.text, &n, nullptr) == INI_SECTION) inSection = AsciiSameNoCase(n, section);
      if (inSection) {
        changed = true;
      } else {
        kept.push_back(std::move(line));
      }
    }
    lines = std::move(kept);
    return changed;
  }

  std::string_view k = IniTrim(key);
  bool inSection = false;
  size_t firstHeader = std::string::npos;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view n, v;
    IniKind kind = IniClassify(lines[i].text, &n, &v);
    if (kind == INI_SECTION) {
      inSection = AsciiSameNoCase(n, section);
      if (inSection && firstHeader == std::string::npos) firstHeader = i;
    } else if (inSection && kind == INI_KEY && AsciiSameNoCase(n, k)) {
      // Only the first matching line goes; later duplicates of the key stay.
      if (!value) {
        lines.erase(lines.begin() + (long)i);
        return true;
      }
      // v is trimmed and value is not, so " x" against a stored x counts as a change. An equal
      // value returns false, and EditProfile then writes nothing.
      if (v == std::string_view(value)) return false;
      // Indentation and the spacing around '=' are lost, but the line's own eol stays.
      lines[i].text = std::string(n) + "=" + value;
      return true;
    }
  }
  if (!value) return false;

  IniLine keyLine{std::string(k) + "=" + value, doc->newline};
  if (firstHeader == std::string::npos) {
    if (!lines.empty()) EnsureLineEnd(doc, lines.size() - 1);
    lines.push_back(IniLine{"[" + std::string(section) + "]", doc->newline});
    lines.push_back(std::move(keyLine));
    return true;
  }
  // After the last key (or other) line of the section's first header, so
  // that blank lines and comments ahead of the next section stay there.
  size_t at = firstHeader + 1;
  // at moves only past key and other lines, and only up to the next header. Example:
  // "[a]","x=1","","; c","[b]" gives at 2, so y=2 goes after x=1, ahead of the blank line and the
  // comment.
  for (size_t i = firstHeader + 1; i < lines.size(); i++) {
    IniKind kind = IniClassify(lines[i].text, nullptr, nullptr);
    if (kind == INI_SECTION) break;
    if (kind == INI_KEY || kind == INI_OTHER) at = i + 1;
  }
  EnsureLineEnd(doc, at - 1);
  lines.insert(lines.begin() + (long)at, std::move(keyLine));
  return true;
}

bool IniReplaceSection(IniDoc* doc, std::string_view section, const std::vector<std::string>& newLines) {
  section = IniTrim(section);
  // The whole text is kept for comparison, since the lines put back may equal the lines removed.
  std::string before = IniSerialise(*doc);
  std::vector<IniLine> out;
  size_t firstHeader = std::string::npos, firstBody = std::string::npos;
  bool inSection = false;
  for (IniLine& line : doc->lines) {
    std::string_view n;
    IniKind kind = IniClassify(line.text, &n, nullptr);
    if (kind == INI_SECTION) {
      inSection = AsciiSameNoCase(n, section);
      if (inSection && firstHeader == std::string::npos) firstHeader = out.size();
    } else if (inSection && (kind == INI_KEY || kind == INI_OTHER)) {
      // Records the position in out where the first removed line would have stood.
      if (firstBody == std::string::npos) firstBody = out.size();
      continue;
    }
    out.push_back(std::move(line));
  }
  doc->lines = std::move(out);
  std::vector<IniLine>& lines = doc->lines;
  size_t at;
  if (firstHeader == std::string::npos) {
    if (!lines.empty()) EnsureLineEnd(doc, lines.size() - 1);
    lines.push_back(IniLine{"[" + std::string(section) + "]", doc->newline});
    at = lines.size();
  } else {
    // Example: "[s]","; c","k=1","[t]" leaves "[s]","; c","[t]" with firstBody 2, so the new lines
    // go between the comment and "[t]".
    at = firstBody != std::string::npos ? firstBody : firstHeader + 1;
    if (at > 0) EnsureLineEnd(doc, at - 1);
  }
  std::vector<IniLine> add;
  // An empty list leaves the section with its headers, comments and blank lines only.
  for (const std::string& l : newLines) add.push_back(IniLine{l, doc->newline});
  lines.insert(lines.begin() + (long)at, add.begin(), add.end());
  return IniSerialise(*doc) != before;
}

}  // namespace plat
