/*
** Loading and clamping the device's settings (see TarvikSettings.h). The
** order of the reads is the order of the keys in a profile written afresh,
** so it stays as it is.
*/
#include "TarvikSettings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libconfig.h"
#include "libprofile.h"

namespace {

const char kSection[] = "Tarvik";

}  // namespace

void TarvikSettings::Load(cprofile& profile) {
  iWorkstation = profile.ReadProfile("CSI.INI", "Network", "Workstation", nullptr, 0, 0);
  {
    // The system name shown in the start-up title: the VARNOTH system, or
    // the current system of the maker's installation when one is set.
    cconfig config("VN_ROOT", "VN_SYSTEM");
    const char* system = config.GetEnvType() == 3 ? getenv("VN_SYSTEM") : nullptr;
    char current[CCONFIG_PATH_SIZE] = {};
    if (!system) {
      config.GetQBCurrentSystem(current, sizeof current);
      if (strcmp(current, "NOT_SET") != 0) system = current;
    }
    snprintf(acSystemName, sizeof acSystemName, "%.*s", (int)sizeof acSystemName - 1, system ? system : "");
  }

  auto readInt = [&](const char* key, const char* def) {
    return profile.ReadDeviceProfile(iDevice, kSection, key, nullptr, 0, def);
  };

  iDebugMode = readInt("DebugMode", "0");
  iLoggingMode = readInt("LoggingMode", "0");

  // Console sizes: every upper bound, then the lower bounds.
  iMaxSce = readInt("Max_Sces", "128");
  iMaxDest = readInt("Max_Dest", "072");
  iMaxLinputs = readInt("Max_Linputs", "48");
  iMaxLoutputs = readInt("Max_Loutputs", "48");
  iMaxPoutputs = readInt("Max_Poutputs", "48");
  iMaxChannels = readInt("Max_Channels", "16");
  iMaxCleanFeedBus = readInt("Max_CF_Bus", "16");
  iMaxUserParameter = readInt("Max_UsrParameter", "16");
  if (iMaxSce > 256) iMaxSce = 256;
  if (iMaxDest > 256) iMaxDest = 256;
  if (iMaxLinputs > 255) iMaxLinputs = 255;
  if (iMaxLoutputs > 255) iMaxLoutputs = 255;
  if (iMaxPoutputs > 255) iMaxPoutputs = 255;
  if (iMaxChannels > 48) iMaxChannels = 48;
  if (iMaxCleanFeedBus > 48) iMaxCleanFeedBus = 48;
  if (iMaxUserParameter > 255) iMaxUserParameter = 255;
  if (iMaxSce < 1) iMaxSce = 1;
  if (iMaxDest < 1) iMaxDest = 1;
  if (iMaxLinputs < 1) iMaxLinputs = 1;
  if (iMaxLoutputs < 1) iMaxLoutputs = 1;
  if (iMaxChannels < 1) iMaxChannels = 1;

  // Delays: at least 50 ms; the three poll delays kept as 50 ms ticks.
  auto ticks = [&](const char* key, const char* def) {
    int ms = readInt(key, def);
    if (ms < 50) ms = 50;
    return ms / 50;
  };
  iRevertiveDelay = ticks("RevertiveDelay", "100");
  iProbelPollDelay = ticks("ProbelPollDelay", "1000");
  iEmberRegDelay = ticks("EmberRegDelay", "1000");
  iCueCF_Timer = readInt("CueCFSalvoTime", "100");
  if (iCueCF_Timer < 50) iCueCF_Timer = 50;

  // Policy and the console's two services.
  iGoRxOnlyOnCommsFail = readInt("GoRxOnlyOnCommsFail", "0");
  profile.ReadDeviceProfile(iDevice, kSection, "Probel_IP", szProbelIP, sizeof szProbelIP, "127.0.0.1");
  iProbelPort = readInt("Probel_Port", "7800");
  profile.ReadDeviceProfile(iDevice, kSection, "Ember_IP", szEmber_IP, sizeof szEmber_IP, "127.0.0.1");
  iEmber_Port = readInt("Ember_Port", "7600");

  // The maps. Sources 0 to iMaxSce: by default driver source j is console
  // source j - 1. Destinations 1 to iMaxDest, likewise.
  char key[32], def[16];
  for (int i = 0; i < iMaxSce; i++) iArr_Sce_Map[i] = iArr_Dest_Map[i] = 0;
  for (int j = 0; j <= iMaxSce; j++) {
    snprintf(key, sizeof key, "Sce_%03d", j);
    snprintf(def, sizeof def, "%03d", j - 1);
    iArr_Sce_Map[j] = profile.ReadDeviceProfile(iDevice, "Studer_Sce", key, nullptr, 0, def);
  }
  for (int j = 1; j <= iMaxDest; j++) {
    snprintf(key, sizeof key, "Dest_%03d", j);
    snprintf(def, sizeof def, "%03d", j - 1);
    iArr_Dest_Map[j] = profile.ReadDeviceProfile(iDevice, "Studer_Dest", key, nullptr, 0, def);
  }
  // The clean-feed bus of each logical input.
  for (int j = 1; j <= iMaxLinputs; j++) {
    snprintf(key, sizeof key, "LogicalInp%03d", j);
    iCF_BusMapping[j] = profile.ReadDeviceProfile(iDevice, "CF_Bus_Mapping", key, nullptr, 0, 0);
  }
}
