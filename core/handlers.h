// Requests carried out by the controller module. Each handler makes its
// controller call, leaves the controller's text (if any) in the reply's list
// and yields the reply code: 1 when the call failed, else the mapping of the
// controller's code.
#ifndef HUE_CORE_HANDLERS_H
#define HUE_CORE_HANDLERS_H

#include <cstdint>

#include "core/link/msg.h"

namespace hue {

// Light-scan result queries since the last light-scan start.
extern int32_t l_scanQueryCount;

// Controller code to reply code: 0→0, 1→2, 3→-3201, 4→-3002, else 1.
int32_t hue_resultCode(uint32_t code);

int32_t hue_getHueBridge(const IotMsg &req, IotMsg &reply);
int32_t hue_getHueBridgeList(const IotMsg &req, IotMsg &reply);
int32_t hue_setLight(const IotMsg &req, IotMsg &reply);
int32_t hue_setMutilLight(const IotMsg &req, IotMsg &reply);
// The IP synchronisation that precedes every "startscan"; its outcome is only logged.
void hue_util_get_ipinfo_sync();
int32_t hue_startLightScan(const IotMsg &req, IotMsg &reply);
int32_t hue_getLightScanResult(const IotMsg &req, IotMsg &reply);
int32_t hue_getHueBridgeScanResult(const IotMsg &req, IotMsg &reply);
int32_t hue_linkBridge(const IotMsg &req, IotMsg &reply);
int32_t hue_unlinkBridge(const IotMsg &req, IotMsg &reply);

}  // namespace hue

#endif
