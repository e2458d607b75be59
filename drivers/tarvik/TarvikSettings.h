/*
** TarvikSettings: the device's settings as the driver works with them,
** read once at start-up from the device profile (DEV_nnn.INI: section
** "Tarvik", the source and destination maps in "Studer_Sce" and
** "Studer_Dest", the clean-feed bus of each input in "CF_Bus_Mapping"),
** every missing key written back with its default, every value clamped to
** what the driver can serve. A plain struct: the parts of the driver read
** it and nothing changes it after loading.
*/
#ifndef TARVIK_TARVIKSETTINGS_H
#define TARVIK_TARVIKSETTINGS_H

class cprofile;

struct TarvikSettings {
  // Identity: the device (command line), the workstation (CSI.INI) and the
  // system name shown in the start-up title.
  int iDevice = 0;
  int iWorkstation = 0;
  char acSystemName[64] = {};
  // The diagnostics and logging switches as the profile holds them.
  int iDebugMode = 0;
  int iLoggingMode = 0;
  // Console sizes.
  int iMaxSce = 0;
  int iMaxDest = 0;
  int iMaxLinputs = 0;
  int iMaxLoutputs = 0;
  int iMaxPoutputs = 0;
  int iMaxChannels = 0;
  int iMaxCleanFeedBus = 0;
  int iMaxUserParameter = 0;
  // Delays: the hold-off and the two poll periods in 50 ms ticks, the salvo
  // step in milliseconds.
  int iRevertiveDelay = 0;
  int iProbelPollDelay = 0;
  int iEmberRegDelay = 0;
  int iCueCF_Timer = 0;
  // The active/standby policy.
  int iGoRxOnlyOnCommsFail = 0;
  // The console's two services.
  char szProbelIP[25] = {};
  int iProbelPort = 0;
  char szEmber_IP[25] = {};
  int iEmber_Port = 0;
  // Maps (console numbers from 0; driver sources from 0, destinations from
  // 1): driver source j is console source iArr_Sce_Map[j], driver
  // destination j console destination iArr_Dest_Map[j]; iCF_BusMapping[i]
  // is the clean-feed bus of logical input i (0: none).
  int iArr_Sce_Map[512] = {};
  int iArr_Dest_Map[512] = {};
  int iCF_BusMapping[1024] = {};

  // Reads everything for the device iDevice (set before), in the order the
  // keys stand in a new profile, clamping as it goes.
  void Load(cprofile& profile);
};

#endif
