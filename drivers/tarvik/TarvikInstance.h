/*
** TarvikInstance: the single-instance guard that the windowed and the
** headless driver share, so that the two kinds of one device exclude each
** other. An instance name ("Tarvik 12", the argument text exactly as typed)
** stands for a lock file in a folder (the desktop's): the process that holds
** a write lock on that file holds the name. The kernel drops the lock when
** the process ends, however it ends, so a killed instance leaves nothing
** that stops the next one. The file holds the holder's process id and is
** readable and writable by its owner only, as the toolkit's own instance
** checker keeps its lock files, and the lock is the same record lock; so an
** instance of either kind sees one of the other as running.
*/
#ifndef TARVIK_TARVIKINSTANCE_H
#define TARVIK_TARVIKINSTANCE_H

#include <string>

class TarvikInstanceLock {
 public:
  enum Result {
    kClaimed,  // this process now holds the name
    kHeld,     // another live process holds it
    kFailed    // no lock could be made (errno says why)
  };

  TarvikInstanceLock() = default;
  ~TarvikInstanceLock() { Release(); }
  TarvikInstanceLock(const TarvikInstanceLock&) = delete;
  TarvikInstanceLock& operator=(const TarvikInstanceLock&) = delete;

  // Claims name with a lock file in folder. A second claim while one is held
  // gives the first up first.
  Result Claim(const char* folder, const char* name);
  // Gives the name up: the file goes, then the lock. Harmless when nothing
  // is held.
  void Release();
  bool Held() const { return iFd >= 0; }

  // The lock file's name for an instance name: every character but letters,
  // digits, space, '.', '_' and '-' is written as %XX, so no text can reach
  // another folder and different texts keep different files.
  static std::string FileName(const char* name);

 private:
  int iFd = -1;
  std::string szPath;
};

#endif
