/*
** cprofile: how programs read and write their settings, addressed by file,
** section and key. Every read names a default; a setting that is missing is
** answered with the default and the default is written at once, so a
** profile fills itself with every key a program asks for.
**
** General files are INI files in the configuration folder of the current
** environment (a name with a colon is used as it is). A device's settings
** live in "DEV_%03d.INI" there, or, in the database mode (environment type
** 1: an installation prepared by tarvik-dbinit, or a profile made with mode
** 1), in table "DEV_%03d" of "global.sql" in the installation's database
** folder, and no INI file of the device is read or written. In the
** VARNOTH environment file names are upper-cased and CSI.INI is the control
** system's "tolvan_system.ini".
*/
#ifndef TARVIK_LIBPROFILE_H
#define TARVIK_LIBPROFILE_H

#define CPROFILE_VALUE_MAX 255

class cconfig;
class cdatabase;

class cprofile {
 public:
  // Paths of the default environment (type 2).
  cprofile();
  // Paths of the environment that the two variables (names of environment
  // variables) and the selection file decide: type 2 or 3, or 1 in a
  // prepared installation, whose database is then opened.
  cprofile(const char* rootVar, const char* systemVar);
  // Default paths with environment type mode; mode 1 opens the database.
  explicit cprofile(int mode);
  virtual ~cprofile();

  void SetPath(const char* path);
  const char* GetConfigPath();

  // Read with default: dst (may be null) receives at most len - 1
  // characters; def null means no default (dst emptied, nothing written).
  // Returns the integer value of the text obtained.
  int ReadProfile(const char* file, const char* section, const char* key, char* dst, int len, const char* def);
  int ReadProfile(const char* file, const char* section, const char* key, char* dst, int len, int def);
  // Non-zero on success.
  int WriteProfile(const char* file, const char* section, const char* key, const char* value);
  int WriteProfile(const char* file, const char* section, const char* key, int value);

  int ReadDeviceProfile(int device, const char* section, const char* key, char* dst, int len, const char* def);
  int ReadDeviceProfile(int device, const char* section, const char* key, char* dst, int len, int def);
  // INI files: non-zero on success. Database: an SQLite result code, 0 on
  // success.
  int WriteDeviceProfile(int device, const char* section, const char* key, const char* value);
  int WriteDeviceProfile(int device, const char* section, const char* key, int value);

  char acConfigPath[256];
  bool bVarnoth;
  int iEnvType;
  cdatabase* pDatabase;

 private:
  // The full INI file name of a caller's file name.
  void Resolve(const char* file, char* full, int size);
  // Opens "global.sql" in the installation's database folder.
  void OpenDatabase(cconfig& config);
  bool bDatabaseOpen;
};

#endif
