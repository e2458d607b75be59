/*
** Internal: the text of a private profile (INI) file, read and edited in
** memory, without any file access, so that the rules can be fuzzed alone.
**
** A line is blank, a comment (first non-blank character ';'), a section
** header (first non-blank character '['; the name runs to the first ']' or
** the line end), a key line (holds '='; the key is what precedes the first
** '=', the value what follows, both trimmed of blanks) or anything else.
** Names are compared without regard to ASCII letter case. Lines before the
** first header belong to no section.
**
** Editing keeps every byte of the text that the edit does not touch: the
** line ends of each line, a missing line end on the last line, a UTF-8
** byte-order mark. New lines take the line end of the file's first line
** ("\r\n" for a file that has none).
*/
#ifndef TARVIK_PLATFORM_PROFILETEXT_H
#define TARVIK_PLATFORM_PROFILETEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum IniKind { INI_BLANK, INI_COMMENT, INI_SECTION, INI_KEY, INI_OTHER };

// Classifies one line (without its line end); name and value are set for
// section headers (name) and key lines (both).
IniKind IniClassify(std::string_view line, std::string_view* name, std::string_view* value);

// Blanks around names and values: space, tab and a stray carriage return.
std::string_view IniTrim(std::string_view s);
// A value as GetPrivateProfileString returns it: one pair of matching
// quotes (' or ") around it removed.
std::string_view IniUnquote(std::string_view value);

// Reads straight from the text, no copy of it. The first key line of that
// name in any header of that section gives the value (trimmed, quotes kept).
bool IniFind(std::string_view text, std::string_view section, std::string_view key, std::string* value);
// Section names in file order, each once (first spelling).
std::vector<std::string> IniSectionNames(std::string_view text);
// Key names of a section in file order, each once; false when the section
// does not exist.
bool IniKeyNames(std::string_view text, std::string_view section, std::vector<std::string>* names);
// The key and other lines of a section, trimmed; key lines as "key=value".
bool IniSectionLines(std::string_view text, std::string_view section, std::vector<std::string>* lines);

// What may be written without changing the file's structure.
bool IniValidSection(std::string_view section);
bool IniValidKey(std::string_view key);
bool IniValidValue(std::string_view value);
bool IniValidLine(std::string_view line);  // a line of a whole section

// A file's text as lines, for editing.
struct IniLine {
  std::string text;  // without the line end
  std::string eol;   // "\r\n", "\n", or "" for a last line without one
};

struct IniDoc {
  std::string bom;
  std::vector<IniLine> lines;
  std::string newline;  // line end for lines added
};

IniDoc IniParse(std::string_view text);
std::string IniSerialise(const IniDoc& doc);

// Sets key to value in section: replaces the first such key line ("key=value"
// with the file's spelling of the key), or adds one after the last key line
// of the section's first header, or adds the section at the end of the text.
// key null: removes every header of the section with its lines. value null:
// removes the key's first line. Returns true when the text changed. The
// arguments must be valid (above).
bool IniSet(IniDoc* doc, std::string_view section, const char* key, const char* value);

// Replaces the key and other lines of a section (every header of it) with
// the given lines, placed where its first such line was (or after its first
// header); comments and blank lines stay. A missing section is added at the
// end. Returns true when the text changed.
bool IniReplaceSection(IniDoc* doc, std::string_view section, const std::vector<std::string>& lines);

}  // namespace plat

#endif
