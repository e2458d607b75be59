/*
** cparamvalue: single parameters of a flat text configuration file of
** sections and name=value lines, read and written without the platform's
** profile functions.
**
**   ; comment            ignored when searching, kept when rewriting
**   [Section]            a line containing the bracketed name starts the
**                        section; the next line starting with '[' ends it
**   name=value           split at the first '='; nothing is trimmed
**
** Lines written end with "\r\n"; on reading a carriage return is skipped
** wherever it stands and a line feed ends the line. A file created here
** starts with the comment line "; <file name>". Reads follow the
** read-with-default rule: a missing parameter is added with the default.
**
** Limits: a section name of at most 61 characters, a parameter name and a
** value of at most 63 each (a longer one is refused: the first 127
** characters of a line are all that a search looks at). Names and values
** that would change the file's structure (line ends; '=' in a name, or a
** name starting with ';' or '['; ']' in a section name) are refused.
**
** A change is written to a new file beside the edited one, which then takes
** the edited file's place; the edited file is left as it was if anything
** fails on the way.
*/
#ifndef TARVIK_LIBPARAMVALUE_H
#define TARVIK_LIBPARAMVALUE_H

#define CPARAMVALUE_SECTION_MAX 61
#define CPARAMVALUE_NAME_MAX 63
#define CPARAMVALUE_VALUE_MAX 63
#define CPARAMVALUE_VALUE_SIZE (CPARAMVALUE_VALUE_MAX + 1)
#define CPARAMVALUE_LINE_MAX 127

class cparamvalue {
 public:
  cparamvalue();
  virtual ~cparamvalue();

  // Sets one parameter: 1 when the file was rewritten, 0 when it was not
  // (missing file, refused input, or a failure writing the new file).
  int Set(const char* file, const char* section, const char* name, const char* value);
  // Reads one parameter into value (CPARAMVALUE_VALUE_SIZE bytes): a
  // missing file is created, a missing parameter stored with def (null
  // counts as ""). 1 when value was set, 0 otherwise (value unchanged).
  int Get(const char* file, const char* section, const char* name, char* value, const char* def);
  // Splits the first 127 characters of a line at the first '='; name and
  // value receive the two parts (the value cut at its first line end), each
  // buffer CPARAMVALUE_LINE_MAX + 1 bytes. 0 and outputs unchanged without
  // '='.
  int Decode(const char* line, char* name, char* value);
  // Creates (or empties) the file with its comment line. 1, or 0.
  int Create(const char* file);
};

#endif
