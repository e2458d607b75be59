/*
** cconfig: in which kind of installation this process runs and where its
** configuration, system and temporary folders lie.
**
**   1  QUENBRY  the maker's own installation: base folder and current system
**               kept in the install database
**   2  TOLVAN   the control system: fixed INI files on drive C
**   3  VARNOTH  the other control system: two environment variables naming
**               a root folder and a system name
**
** A cconfig settles everything in its constructor, reading its sources
** afresh each time, and afterwards hands out copies. Every text field holds
** at most 256 characters; fields no source fills read "NOT_SET".
**
** The database mode: an installation prepared by tarvik-dbinit selects
** QUENBRY in the selection file and names its base folder and current
** system in the install database. The constructor that considers the
** environment then ends with type 1, and every folder is the installation's
** own (the system folder "B\\system\\S\\", its "config\\" folder for
** profile files, "B\\temp\\"): no INI file of the other environments is read
** or written, and device profiles live in the database (see libprofile.h).
*/
#ifndef TARVIK_LIBCONFIG_H
#define TARVIK_LIBCONFIG_H

#include "libcallback.h"

#define CCONFIG_PATH_SIZE 257

#define CCONFIG_SELECTION_FILE "c:\\quenbry_config.ini"
#define CCONFIG_QBSYSTEM_FILE "c:\\qbsystem.ini"
#define CCONFIG_TOLVAN_FILE "c:\\tolvan_config.ini"
#define CCONFIG_INSTALL_DATABASE "c:\\Program Files\\quenbry\\install.sql"

class cconfig : public ccallback {
 public:
  // Ends with environment type 2 (TOLVAN paths).
  cconfig();
  // rootVar and systemVar name two environment variables; ends with type 3
  // (both set, no other selection), 1 (the database mode of a prepared
  // installation) or 2.
  cconfig(const char* rootVar, const char* systemVar);
  ~cconfig() override;

  int GetEnvType();
  void SetEnvType(int type);
  // (Re)reads the base folder and current system from the install database.
  void GetQBPaths();
  // (Re)reads the TOLVAN paths, writing defaults back, and sets type 2.
  void SetDefaults();
  // 0 none, 1 QUENBRY, 2 TOLVAN, 3 VARNOTH, from the selection file.
  int GetSelectedSystemType();
  void SetSelectedSystemType(int type);

  // Copies of the stored paths, cut to len - 1 characters and terminated.
  void GetBaseConfigFilePath(char* dst, int len);
  void GetConfigPath(char* dst, int len);
  void GetSystemPath(char* dst, int len);
  void GetTempPathA(char* dst, int len);
  void GetQBBasePath(char* dst, int len);
  void GetQBCurrentSystem(char* dst, int len);

  // Paths of the maker's installation, built from the base folder B and the
  // current system S ("B\\system\\S\\..." with a trailing backslash;
  // "B\\temp\\speech" without).
  void GetQBCurrentSystemPath(char* dst, int len);
  void GetQBClientPath(char* dst, int len);
  void GetQBDriverPath(char* dst, int len);
  void GetQBDatabasePath(char* dst, int len);
  void GetQBCachePath(char* dst, int len);
  void GetQBDataPath(char* dst, int len);
  void GetQBLogsPath(char* dst, int len);
  void GetQBTempSpeechPath(char* dst, int len);
  // The profile files of the database mode ("B\\system\\S\\config\\").
  void GetQBConfigPath(char* dst, int len);

  // Setters: at most 256 characters, no backslash added; persist writes the
  // value (base file: "c:\\qbsystem.ini" [TOLVAN] SystemConfigFilePath;
  // the others: section "System" of the base configuration file).
  void SetBaseConfigFilePath(const char* path, unsigned char persist);
  void SetConfigPath(const char* path, unsigned char persist);
  void SetSystemPath(const char* path, unsigned char persist);
  void SetTempPath(const char* path, unsigned char persist);
  // Sets the current system and stores it in the install database.
  void SetQBCurrentSystem(const char* name);

  // This workstation's number in the local database (0 when missing).
  int GetWorkstationId();
  void SetWorkstationId(int id);

  // The paths, eight lines, to the debug output.
  void ShowPaths();

  // The component's access to INI files.
  int ReadParameterString(const char* section, const char* key, const char* def, char* dst, int size, const char* file);
  int WriteParameterString(const char* section, const char* key, const char* value, const char* file);

  int Callback(int iId, int iMsg, int wParam, int wParam2, int wParam3, unsigned char* lParam) override;

  char acBaseConfigFilePath[CCONFIG_PATH_SIZE];
  char acConfigPath[CCONFIG_PATH_SIZE];
  char acSystemPath[CCONFIG_PATH_SIZE];
  char acTempPath[CCONFIG_PATH_SIZE];
  char acQBBasePath[CCONFIG_PATH_SIZE];
  char acQBCurrentSystem[CCONFIG_PATH_SIZE];
  int iEnvType;
  int iSelectedSystemType;

 private:
  void Clear();
  // The database mode's folders, when the install database names both a
  // base folder and a system: true and type 1; else false, nothing changed.
  bool UseInstallation();
  void BuildQBPath(const char* format, bool withSystem, char* dst, int len);
  void LocalDatabase(char* dst, int len);
};

#endif
