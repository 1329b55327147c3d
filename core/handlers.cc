/*
 * Serves requests by handing each to one controller call and translating the outcome into a reply
 * code. Handlers pass through a shared helper that wires the request, the reply's list and, for
 * scan queries, a counter into hue_ctlCall. Calls that change lights also refresh the device
 * information before the handler returns. The scan counter is the state kept here between
 * requests.
 */
#include "core/handlers.h"

#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "core/link/ctlcall.h"
#include "lights/devinfo.h"
#include "trigger/trigger.h"

namespace hue {

int32_t l_scanQueryCount = 0;

int32_t hue_resultCode(uint32_t code)
{
    switch (code) {
    case 0:
        return 0;
    case 1:
        return 2;
    case 3:
        return -3201;
    case 4:
        return -3002;
    // Code 2 lands here too, as does CTL_CODE_FAILED, which stands for a negative or NaN code.
    default:
        return 1;
    }
}

namespace {

CtlCallOut call(CtlFn fn, const IotMsg &req, IotMsg &reply, int32_t *queryCount = nullptr)
{
    CtlCallIn in;
    in.req = &req;
    in.replyList = reply.list;
    in.queryCount = queryCount;
    return hue_ctlCall(fn, in);
}

// The common shape: one controller call, its text into the reply, the code mapped.
int32_t callMapped(CtlFn fn, const IotMsg &req, IotMsg &reply, int32_t *queryCount = nullptr)
{
    CtlCallOut out = call(fn, req, reply, queryCount);
    // ok is tested first because a failed call can still hold code 0, the default, which would map
    // to success.
    return out.ok ? hue_resultCode(out.code) : 1;
}

// A call that changes lights is followed by a refresh, whatever its code, once
// its text is in the reply.
CtlCallOut callAndRefresh(CtlFn fn, const IotMsg &req, IotMsg &reply)
{
    CtlCallOut out = call(fn, req, reply);
    if (out.ok)
        hue_updateDevInfo();
    return out;
}

// A macro, so that __func__ names the handler using it. The text sits in hue_logText's shared
// buffer and must be logged before that is used again.
#define HUE_ENTRY_WITH_LIST(req)                                                 \
    do {                                                                         \
        const LogText entryList = hue_logText((req).list, sizeof (req).list);    \
        HUE_DEBUG("into %s, pRequestBuff = %.*s", __func__, entryList.n, entryList.p); \
    } while (0)

}  // namespace

int32_t hue_getHueBridge(const IotMsg &req, IotMsg &reply)
{
    HUE_ENTRY_WITH_LIST(req);
    return callMapped(CtlFn::GetBridge, req, reply);
}

int32_t hue_getHueBridgeList(const IotMsg &req, IotMsg &reply)
{
    HUE_DEBUG("into hue_getHueBridgeList");
    return callMapped(CtlFn::GetlistBridge, req, reply);
}

int32_t hue_setLight(const IotMsg &req, IotMsg &reply)
{
    HUE_ENTRY_WITH_LIST(req);
    CtlCallOut out = callAndRefresh(CtlFn::SetLight, req, reply);
    if (!out.ok)
        return 1;
    // Triggers are checked only after code 0, and by then callAndRefresh has already run the
    // refresh.
    if (out.code == 0)
        hue_trig_detectAll();
    return hue_resultCode(out.code);
}

int32_t hue_setMutilLight(const IotMsg &req, IotMsg &reply)
{
    HUE_ENTRY_WITH_LIST(req);
    CtlCallOut out = callAndRefresh(CtlFn::SetMulLight, req, reply);
    return out.ok ? hue_resultCode(out.code) : 1;
}

// Empty input suffices: this call's argument is the fixed "{}" and its text is only logged, so
// neither req nor replyList is read.
void hue_util_get_ipinfo_sync() { (void)hue_ctlCall(CtlFn::SyncIpInfo, {}); }

int32_t hue_startLightScan(const IotMsg &req, IotMsg &reply)
{
    // Reset before the call, so the count restarts even when the start fails.
    l_scanQueryCount = 0;
    return callMapped(CtlFn::StartscanLight, req, reply);
}

int32_t hue_getLightScanResult(const IotMsg &req, IotMsg &reply)
{
    // The counter is raised before the module's function runs, so the first query after a start
    // passes 1.
    return callMapped(CtlFn::GetscanLight, req, reply, &l_scanQueryCount);
}

int32_t hue_getHueBridgeScanResult(const IotMsg &req, IotMsg &reply)
{
    return callMapped(CtlFn::GetscanBridge, req, reply);
}

int32_t hue_linkBridge(const IotMsg &req, IotMsg &reply)
{
    HUE_ENTRY_WITH_LIST(req);
    return callMapped(CtlFn::LinkBridge, req, reply);
}

int32_t hue_unlinkBridge(const IotMsg &req, IotMsg &reply)
{
    HUE_ENTRY_WITH_LIST(req);
    // This call returns a code without text, so the reply's list stays untouched.
    return callMapped(CtlFn::UnlinkBridge, req, reply);
}

}  // namespace hue
