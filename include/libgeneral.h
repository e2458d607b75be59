/*
** The support library's general functions: process start, the device API
** version, strings, file names, folders and files, hexadecimal text and
** frequency units, panel windows and serial-port settings.
**
** Three functions answer in a static buffer of their own that stays valid
** until the next call: NormaliseFilePath and ReplaceFileExtension (512
** bytes) and CvtHEXtoASCII (900 bytes). They and GetVal are not safe to call
** from two threads at once. Execute and CreateDirectoryPath change the
** current folder of the whole process.
**
** Functions that write into a caller's text state the room they need; the
** caller provides it.
*/
#ifndef TARVIK_LIBGENERAL_H
#define TARVIK_LIBGENERAL_H

#include <stdio.h>

#include <string>

#include <windows.h>

// ---- Processes and the API version -------------------------------------

// Starts a program from a command line (at most 383 characters). When the
// program name holds a folder, that folder becomes the current folder first.
// Waits up to 1000 ms for the program to become idle. 0, or the Windows
// error code (ERROR_FILE_NOT_FOUND for a missing program).
int Execute(const char* command, int show);

// Writes "1.00.96" into text when given (8 bytes with the NUL); returns the
// numeric version 65632.
int GetAPIVersion(char* text);

// ---- Files by name ------------------------------------------------------

// True when the file can be opened for reading.
bool FileExists(const char* path);
// Copy of path (at most 511 characters) with every '/' turned into '\\', in
// a static buffer.
char* NormaliseFilePath(const char* path);
// Removes quote from the start of text if it is there and from the end if it
// is there, each independently, in place.
void RemoveBookEndQuotes(char* text, char quote);

// ---- Numbers ------------------------------------------------------------

// A whole decimal number and nothing else: an optional '-', then digits
// (leading zeros allowed), no spaces. True with *out set when text is one
// within lo..hi; false, *out unchanged, for anything else (also a null
// text). For command lines, control lines and request paths alike.
bool ParseWholeNumber(const char* text, long long lo, long long hi, long long* out);
// The same into an int or a long (lo and hi in its range).
bool ParseWholeNumber(const char* text, int lo, int hi, int* out);
bool ParseWholeNumber(const char* text, long lo, long hi, long* out);

// ---- Strings, in place ----------------------------------------------------

// Cuts text at its first CR or LF (every CR and LF becomes NUL).
void Remove_CRLF(char* text);
// Removes every ch.
void RemoveChar(char* text, char ch);
// Moves the characters that are not ch to the front, leaves the rest of the
// buffer (and the old terminating NUL) where it was, and returns how many
// were removed: the kept text is the first (length - result) characters.
int StripString(char* text, char ch);
// Inserts prefix in front of text; text must have room for both.
void StringPrepend(char* text, const char* prefix);

// Hexadecimal text to bytes, in place, after turning the text to upper case.
// At most the first 511 digits are read; an odd count reads as if a '0'
// preceded them. Returns the number of bytes, 0 for an empty text, -1 when
// one of those characters is not a hexadecimal digit (nothing converted).
int CvtASCIItoHEX(char* text);
// Bytes as two lower-case digits each, separated by one space, in a static
// buffer; at most 300 bytes (899 characters).
char* CvtHEXtoASCII(const char* data, int length);
// Each byte as two lower-case digits, then a NUL, into text of size bytes:
// at most (size - 1) / 2 bytes. Returns the number of digits written.
int DataToString(const unsigned char* data, int length, char* text, int size);
// Reads text two characters at a time as hexadecimal ("%x") into at most
// size bytes; a final single character is read alone; a pair that is not
// hexadecimal leaves its byte unchanged. Returns the number of pairs read.
int StringToData(const char* text, unsigned char* data, int size);
// First occurrence of pattern in data, or null (an empty pattern is found at
// the start). This form takes unsigned lengths; the C library's takes size_t.
void* memmem(const void* data, unsigned length, const void* pattern, unsigned patternLength);

// Frequency text to whole kHz ("1 GHz" 1000000, "100 MHz" 100000, "455"
// 455) and symbol-rate text to whole symbols per second ("27.5 M"
// 27500000), written back into text with "%ld"; the fraction is cut. The
// result is kept within -2147483648 .. 2147483647, so text must have room
// for 12 bytes (or its own length, when longer). Return 0.
#define UNIT_TEXT_SIZE 12
int StringToKHz(char* text);
int StringToMSs(char* text);

// ---- File names -------------------------------------------------------------

// Cuts the extension (from the last '.' of the last name, not its first
// character) off path.
void RemoveFileExtension(char* path);
// Keeps what follows the last '\\' or '/'.
void RemoveFilePath(char* path);
// Keeps the last name without its extension (at most 511 characters).
void GetFileName(char* path);
// Copy of path without its extension, with extension (which carries its own
// dot) appended, in a static buffer (at most 511 characters).
char* ReplaceFileExtension(const char* path, const char* extension);
// By name only: true when path ends in '.', or when a '\\' or '/' comes after
// the last '.' (or there is a separator and no '.'); false otherwise.
bool IsFolder(const char* path);
// Stores into base the first of "<base>0000.<extension>" to
// "<base>9999.<extension>" that cannot be opened for reading; base must have
// room for it. 1, or 0 when all 10000 exist (base unchanged).
int GetNextFileInSequence(char* base, const char* extension);
// Reads one line "key=value" (at most 255 characters) from file, copies the
// value (without the line end) into value when given (256 bytes) and returns
// its integer value. A line of three characters or fewer, one without '=',
// or the end of the file empties value and returns the previous call's
// result (0 at first).
int GetVal(FILE* file, char* value);

// ---- Folders and files -------------------------------------------------------

// Creates every folder of path (a last name with a '.' is taken for a file
// and skipped) and enters each in turn, so the deepest becomes the current
// folder. True when every folder exists and could be entered.
bool CreateDirectoryPath(const char* path);
// Deletes a folder with everything in it. True when the folder is gone.
bool RemoveFolder(std::string path);
// Copies a file byte for byte. 0; 1 when source cannot be opened; 2 when
// target cannot be created (also when it is the source itself); 3 when
// reading or writing failed on the way.
int FileCopy(const char* source, const char* target);
// Finds the marker "QUENBRY_SIG," in a file and reads up to length bytes that
// follow it into record (not terminated). True when the marker was found.
bool GetQBFileVersionInfo(const char* path, char* record, int length);

// ---- Windows and serial ports --------------------------------------------------

// Brings window to the front and gives it the focus.
void SetForegroundWindowEx(HWND window);
// The panel window of a program is titled from its file name (cut at the
// first '.', padded with '_' and cut to 8 characters, upper case) and a
// number: C:\apps\panel.exe and 5 give "PANEL___.005". A path without '\\'
// names no panel. True when the window was found (and brought to the top, or
// sent WM_CLOSE).
bool BringApplCorePanelToTop(const char* path, int number);
bool DismissApplCorePanel(const char* path, int number);
// Serial-port parity from its name's first letter: 'E' 2, 'M' 3, 'O' 1,
// 'S' 4, else 0 (none).
BYTE GetComParityFromString(const char* text);
// Stop bits: "2..." 2, "1.5" 1, other "1..." 0, else 255.
BYTE GetComStopBitsFromString(const char* text);

#endif
