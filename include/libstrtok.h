/*
** cstrtok: splits one line of text into numbered fields at a separator and
** hands them back as text, integers or floating-point numbers. With a
** protect delimiter set, spaces inside delimited stretches are hidden behind
** a replacement byte before splitting, so a quoted text with spaces stays one
** field; reading a field as text turns the replacement bytes back into
** spaces.
*/
#ifndef TARVIK_LIBSTRTOK_H
#define TARVIK_LIBSTRTOK_H

#define CSTRTOK_FIELDS 128
#define CSTRTOK_FIELD_SIZE 300
#define CSTRTOK_TEXT_MAX 511

class cstrtok {
 public:
  cstrtok();

  void Initialise();
  void StringProtect(char delimiter, char replace);
  // Splits text; returns the number of the last field (0 when the text is
  // shorter than two characters, and then nothing is stored).
  int Tokenise(const char* text, char separator);
  // Decodes field index in place and copies it into dst (when given, at
  // least CSTRTOK_FIELD_SIZE bytes); returns its leading decimal number.
  int Read(char* dst, int index);
  // Decodes field index in place and returns it ("" for a bad index).
  char* Read(int index);
  // Copies field index undecoded into dst (when given); returns its value.
  float ReadFloat(char* dst, int index);
  // Mode 1 hides spaces between delimiters behind the replacement byte; any
  // other mode turns replacement bytes back into spaces. In place.
  void StringEncode(int mode, char* text);

  char acLines[CSTRTOK_FIELDS][CSTRTOK_FIELD_SIZE];
  char cDelimiter;
  char cReplace;
};

#endif
