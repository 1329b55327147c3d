// Calls into the controller module "luci.model.hueCtrl".
//
// Every call runs the same sequence in a Lua state of its own: open the
// standard libraries, require the module, look the function up, call it
// protected, check the results strictly, close the state. The twelve calls the
// daemon makes differ only in the items of CtlCallSpec, so they are rows of one
// table run by hue_ctlCall.
//
// No Lua error escapes: the whole sequence runs under lua_cpcall, so even an
// error raised outside the module's own call (a metamethod on the module
// table, memory exhaustion) fails the call instead of ending the process.
#ifndef HUE_CORE_LINK_CTLCALL_H
#define HUE_CORE_LINK_CTLCALL_H

#include <cstdint>

#include "common/json.h"
#include "core/link/msg.h"

namespace hue {

enum class CtlFn {
    GetBridge,
    GetlistBridge,
    SetLight,
    SetMulLight,
    SyncIpInfo,
    StartscanLight,
    GetscanLight,
    GetscanBridge,
    LinkBridge,
    UnlinkBridge,
    GetlistLight,
    CheckId,
    Count
};

enum class CtlArgs {
    None,         // no argument
    Braces,       // the text "{}"
    ReqList,      // the request's list
    ReqParam,     // the request's param
    ParamCount,   // the request's param, then the raised query count
    Id,           // a light id; an absent id fails at once, without a state
};

enum class CtlText {
    None,       // one-result function
    Reply,      // copied into the reply's list
    LightList,  // parsed as JSON before the state is closed
    LogOnly,    // logged at ERROR, no length check, not used
};

// What the function returns; the value is the number of Lua results.
enum class CtlResults {
    Code = 1,         // a code
    CodeAndText = 2,  // a code, then a text
};

// The "result=%d" line after the code check.
enum class CtlCodeLog {
    None,      // not logged
    Unsigned,  // the code as the reply maps it; negative or NaN as it came (ctlCodeText)
    Signed,    // a signed conversion of the first result (the refresh)
};

// The wording of the sequence's error lines: the request handlers' and the id
// check's, or the refresh's own (which differ in prefix and spelling).
enum class CtlMsgSet { Request, Refresh };

struct CtlCallSpec {
    CtlFn which;
    const char *function;  // field of the module table
    const char *logFn;     // the function named in the log prefix
    CtlArgs args;
    CtlResults results;
    CtlText text;
    CtlMsgSet messages;
    CtlCodeLog codeLog;
};

const CtlCallSpec &ctlSpec(CtlFn fn);

struct CtlCallIn {
    const IotMsg *req = nullptr;       // ReqList, ReqParam, ParamCount
    const char *id = nullptr;          // Id
    int32_t *queryCount = nullptr;     // ParamCount: raised once the function is found
    char *replyList = nullptr;         // Reply: IOT_LIST_SIZE bytes
};

struct CtlCallOut {
    bool ok = false;
    uint32_t code = 0;          // the first result, saturated to unsigned 32 bits (negative, NaN: CTL_CODE_FAILED)
    JsonPtr list;               // LightList: the parsed text, null if it did not parse
};

CtlCallOut hue_ctlCall(CtlFn fn, const CtlCallIn &in);

// A code that is no success and none of the mapped ones ("any other").
constexpr uint32_t CTL_CODE_FAILED = UINT32_MAX;

// Conversions of the first result: fraction dropped, saturating. The unsigned
// one gives CTL_CODE_FAILED for a negative number or NaN; the signed one 0
// for NaN.
uint32_t ctlCodeUnsigned(double v);
int32_t ctlCodeSigned(double v);
// The code of a request's call as its "result=" line shows it: as the reply
// reads it when it is not negative (the unsigned code as a signed number:
// 5e9 shows as -1); a negative number or NaN as the module returned it (-5,
// -0.5, nan), though each is a failure.
void ctlCodeText(double v, char (&buf)[32]);

// The text limit, counted to the first zero byte.
constexpr size_t CTL_TEXT_MAX = IOT_LIST_MAX_TEXT;

}  // namespace hue

#endif
