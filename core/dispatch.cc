#include "core/dispatch.h"

#include <iterator>

#include "bridge/ssdp.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "core/handlers.h"
#include "core/link/msglink.h"
#include "lights/lighthandlers.h"
#include "trigger/trigger.h"

namespace hue {

namespace {

int32_t replyOk(const IotMsg &, IotMsg &) { return 0; }

// A bridge search: the reply code is the search's own result, mapped.
int32_t inquiry(const IotMsg &, IotMsg &) { return hue_resultCode(static_cast<uint32_t>(hue_inquiry())); }

// A bridge search whose outcome the reply does not carry.
int32_t startBridgeScan(const IotMsg &, IotMsg &)
{
    (void)hue_inquiry();
    return 0;
}

int32_t unregisterTriggers(const IotMsg &req, IotMsg &)
{
    return hue_resultCode(static_cast<uint32_t>(hue_trig_unregister(req.header.seqNum)));
}

constexpr const char *kAny = nullptr;

// Operations are tried in this order; within an operation, the first row whose
// object matches serves the request. An operation whose object matches no row
// is answered with code 1. The operation and object texts, typos and case
// included, are what the IoT center sends ("act_QR"): they are the protocol,
// and the handlers' names are the log prefixes.
// clang-format off
const Route kRoutes[] = {
    {"get",        "light",     hue_getLight},
    {"get",        "huebridge", hue_getHueBridge},
    {"getlist",    "light",     hue_getLightList},
    {"getlist",    "all",       hue_getLightList},
    {"getlist",    "huebridge", hue_getHueBridgeList},
    {"set",        "light",     hue_setLight},
    {"act",        kAny,        hue_setMutilLight},
    {"act_QR",     kAny,        hue_setMutilLight},
    {"startscan",  "light",     hue_startLightScan},
    {"startscan",  "huebridge", startBridgeScan},
    {"startscan",  "all",       replyOk},
    {"getscan",    "light",     hue_getLightScanResult},
    {"getscan",    "all",       hue_getLightScanResult},
    {"getscan",    "huebridge", hue_getHueBridgeScanResult},
    {"link",       "light",     hue_linkLight},
    {"link",       "huebridge", hue_linkBridge},
    {"link",       "all",       replyOk},
    {"unlink",     "light",     hue_unlinkLight},
    {"unlink",     "huebridge", hue_unlinkBridge},
    {"trig_reg",   kAny,        hue_regTrigger},
    {"trig_unreg", kAny,        unregisterTriggers},
    {"inquiry",    kAny,        inquiry},
};
// clang-format on

// Work that runs for an operation before its object is looked at.
struct Prelude {
    const char *op;
    void (*run)();
};
const Prelude kPreludes[] = {
    {"startscan", hue_util_get_ipinfo_sync},
};

}  // namespace

const Route *hue_routes(size_t *count)
{
    *count = std::size(kRoutes);
    return kRoutes;
}

bool hue_route(const IotMsg &req, IotMsg &reply, int32_t &code)
{
    const Route *opRow = nullptr;
    for (const Route &r : kRoutes) {
        if (fieldIs(req.header.op, r.op)) {
            opRow = &r;
            break;
        }
    }
    if (!opRow)
        return false;

    for (const Prelude &p : kPreludes) {
        if (fieldIs(req.header.op, p.op))
            p.run();
    }
    for (const Route *r = opRow; r != std::end(kRoutes); ++r) {
        if (!fieldIs(req.header.op, r->op))
            continue;
        if (r->object == kAny || fieldIs(req.header.object, r->object)) {
            code = r->run(req, reply);
            return true;
        }
    }
    code = 1;
    return true;
}

void hue_dispatch(const MsgEnvelope &env)
{
    if (env.type != CMSG_IOT_MSG) {
        HUE_ERROR_AS("main", "recv invalid msg, type(%d)", env.type);
        return;
    }
    const IotMsg &req = env.body.iot;
    const IotMsgHeader &h = req.header;
    // The fields and the list are logged with control characters escaped.
    char opBuf[4 * sizeof h.op + 4], objectBuf[4 * sizeof h.object + 4];
    const LogText op = hue_logText(h.op, sizeof h.op, opBuf);
    const LogText object = hue_logText(h.object, sizeof h.object, objectBuf);
    const LogText list = hue_logText(req.list, sizeof req.list);
    HUE_DEBUG_AS("main", "recv CMSG_IOT_MSG, op(%.*s), object(%.*s), list(%.*s)", op.n, op.p, object.n, object.p,
                 list.n, list.p);
    if (!fieldIs(h.module, "hue")) {
        char moduleBuf[4 * sizeof h.module + 4];
        const LogText module = hue_logText(h.module, sizeof h.module, moduleBuf);
        HUE_ERROR_AS("main", "Invalid module(%.*s)", module.n, module.p);
        return;
    }
    IotMsg &reply = hue_prepareReply(req);
    int32_t code = 1;
    if (!hue_route(req, reply, code)) {
        HUE_ERROR_AS("main", "Invalid operation(%.*s)", op.n, op.p);
        code = 1;
    }
    hue_sendReply(code);
}

}  // namespace hue
