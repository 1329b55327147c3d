#include "core/link/ctlcall.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace hue {

namespace {

constexpr const char *kModule = "luci.model.hueCtrl";

using F = CtlFn;
using A = CtlArgs;
using R = CtlResults;
using T = CtlText;
using S = CtlMsgSet;
using C = CtlCodeLog;

// The function and logFn columns are fixed: the module's field names, and the
// names in the log prefixes, which the router's log readers match.
// clang-format off
const CtlCallSpec kCalls[] = {
    {F::GetBridge,      "get_bridge",       "hue_getHueBridge",           A::ReqList,    R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::GetlistBridge,  "getlist_bridge",   "hue_getHueBridgeList",       A::Braces,     R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::SetLight,       "set_light",        "hue_setLight",               A::ReqList,    R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::SetMulLight,    "set_mulLight",     "hue_setMutilLight",          A::ReqList,    R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::SyncIpInfo,     "hue_sync_ip_info", "hue_util_get_ipinfo_sync",   A::Braces,     R::CodeAndText, T::LogOnly,   S::Request, C::None},
    {F::StartscanLight, "startscan_light",  "hue_startLightScan",         A::ReqParam,   R::Code,        T::None,      S::Request, C::Unsigned},
    {F::GetscanLight,   "getscan_light",    "hue_getLightScanResult",     A::ParamCount, R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::GetscanBridge,  "getscan_bridge",   "hue_getHueBridgeScanResult", A::None,       R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::LinkBridge,     "link_bridge",      "hue_linkBridge",             A::ReqList,    R::CodeAndText, T::Reply,     S::Request, C::Unsigned},
    {F::UnlinkBridge,   "unlink_bridge",    "hue_unlinkBridge",           A::ReqList,    R::Code,        T::None,      S::Request, C::Unsigned},
    {F::GetlistLight,   "getlist_light",    "hue_updateDevInfo",          A::Braces,     R::CodeAndText, T::LightList, S::Refresh, C::Signed},
    {F::CheckId,        "check_id",         "hue_trig_checkId",           A::Id,         R::Code,        T::None,      S::Request, C::Unsigned},
};
// clang-format on
static_assert(sizeof(kCalls) / sizeof(kCalls[0]) == static_cast<size_t>(CtlFn::Count));

struct CtlMessages {
    const char *require;        // %d: the loader's status
    const char *notFunction;
    const char *pcall;          // %.*s: the error value
    const char *codeNotNumber;
    const char *textNotString;
};

// The texts, typos included, are the log contract: the router's log readers
// match them as they stand. Indexed by CtlMsgSet.
const CtlMessages kMessages[] = {
    // CtlMsgSet::Request
    {"ERROR: require the hue lua moudle, errCode(%d)!", "ERROR: this is not a function.", "ERROR: pcall: %.*s",
     "Invalid return value from lua function.", "Invalid return value from lua function."},
    // CtlMsgSet::Refresh
    {"require the hue lua module, errCode(%d)!", "this is not a funciton.", "pcall: %.*s",
     "Invalid return value from lua fucntion.", "Invalid return value from lua function."},
};

// What the protected sequence reads and writes; it lives on the C++ side of
// lua_cpcall so that a Lua error jumping out of the sequence skips nothing that
// needs destroying.
struct Frame {
    const CtlCallSpec *spec;
    const CtlMessages *msg;
    const CtlCallIn *in;
    const char *arg;     // text argument, if any
    size_t argLen;
    CtlCallOut out;
};

// An error value that is not a string has no text of its own. Made safe for
// the log, whole, as every other text from outside.
LogText errorText(lua_State *L)
{
    const char *s = lua_tostring(L, -1);
    if (!s) {
        static const char none[] = "(error object is not a string)";
        return {none, static_cast<int>(sizeof none - 1)};
    }
    return hue_logText(s, SIZE_MAX);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The call sequence proper. Runs inside lua_cpcall: it must hold no C++ object
// with a destructor, since a Lua error may longjmp out of any API call here.
int runSequence(lua_State *L)
{
    Frame *f = static_cast<Frame *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    const CtlCallSpec &spec = *f->spec;
    const CtlMessages &msg = *f->msg;
    const char *fn = spec.logFn;

    luaL_openlibs(L);

    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, kModule);
    int status = lua_pcall(L, 1, 1, 0);
    if (status != 0) {
        HUE_ERROR_AS(fn, msg.require, status);
        return 0;
    }

    // The module must be a table; indexing anything else would raise.
    if (lua_type(L, -1) != LUA_TTABLE) {
        HUE_ERROR_AS(fn, "%s", msg.notFunction);
        lua_settop(L, 0);
        return 0;
    }
    lua_getfield(L, -1, spec.function);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        HUE_ERROR_AS(fn, "%s", msg.notFunction);
        lua_settop(L, 0);
        return 0;
    }

    int nargs = 0;
    switch (spec.args) {
    case CtlArgs::None:
        break;
    case CtlArgs::ParamCount:
        lua_pushlstring(L, f->arg, f->argLen);
        ++*f->in->queryCount;
        lua_pushnumber(L, *f->in->queryCount);
        nargs = 2;
        break;
    default:
        lua_pushlstring(L, f->arg, f->argLen);
        nargs = 1;
        break;
    }

    const int results = static_cast<int>(spec.results);
    status = lua_pcall(L, nargs, results, 0);
    if (status != 0) {
        const LogText err = errorText(L);
        HUE_ERROR_AS(fn, msg.pcall, err.n, err.p);
        lua_settop(L, 0);
        return 0;
    }

    int codeIdx = spec.results == CtlResults::CodeAndText ? -2 : -1;
    if (!lua_isnumber(L, codeIdx)) {
        HUE_ERROR_AS(fn, "%s", msg.codeNotNumber);
        lua_settop(L, 0);
        return 0;
    }
    double raw = lua_tonumber(L, codeIdx);
    f->out.code = ctlCodeUnsigned(raw);
    if (spec.codeLog == CtlCodeLog::Signed) {
        HUE_DEBUG_AS(fn, "result=%d", ctlCodeSigned(raw));
    } else if (spec.codeLog == CtlCodeLog::Unsigned) {
        char shown[32];
        ctlCodeText(raw, shown);
        HUE_DEBUG_AS(fn, "result=%s", shown);
    }
    if (spec.results == CtlResults::Code) {
        lua_settop(L, 0);
        f->out.ok = true;
        return 0;
    }

    if (!lua_isstring(L, -1)) {
        HUE_ERROR_AS(fn, "%s", msg.textNotString);
        lua_settop(L, 0);
        return 0;
    }
    const char *text = lua_tolstring(L, -1, nullptr);
    if (!text) {
        HUE_ERROR_AS(fn, "re is null");
        lua_settop(L, 0);
        return 0;
    }
    // The texts carry what bridges and their users named things.
    const LogText shown = hue_logText(text, SIZE_MAX);
    if (spec.text == CtlText::LogOnly) {
        HUE_ERROR_AS(fn, "buff = %.*s", shown.n, shown.p);
        lua_settop(L, 0);
        f->out.ok = true;
        return 0;
    }
    HUE_DEBUG_AS(fn, "buff = %.*s", shown.n, shown.p);
    size_t len = std::strlen(text);
    if (len > CTL_TEXT_MAX) {
        HUE_ERROR_AS(fn, "the length of return json is too large, len(%d)", static_cast<int>(len));
        lua_settop(L, 0);
        return 0;
    }
    if (spec.text == CtlText::Reply) {
        std::memcpy(f->in->replyList, text, len + 1);
    } else if (spec.text == CtlText::LightList) {
        f->out.list.reset(json_tokener_parse(text));
    }
    lua_settop(L, 0);
    f->out.ok = true;
    return 0;
}

#pragma GCC diagnostic pop

}  // namespace

const CtlCallSpec &ctlSpec(CtlFn fn) { return kCalls[static_cast<size_t>(fn)]; }

uint32_t ctlCodeUnsigned(double v)
{
    // Only 0 is success: a negative or NaN code saturated to 0 would report
    // a failing call as done (and let check_id accept any light).
    if (!(v >= 0.0))
        return CTL_CODE_FAILED;
    if (v >= 4294967296.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

void ctlCodeText(double v, char (&buf)[32])
{
    if (v >= 0.0) {
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(ctlCodeUnsigned(v)));
    } else if (std::isnan(v)) {
        std::snprintf(buf, sizeof buf, "nan");
    } else if (v == std::trunc(v) && v >= -2147483648.0) {
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
    } else {
        // As Lua writes a number.
        std::snprintf(buf, sizeof buf, "%.14g", v);
    }
}

int32_t ctlCodeSigned(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

CtlCallOut hue_ctlCall(CtlFn which, const CtlCallIn &in)
{
    const CtlCallSpec &spec = ctlSpec(which);
    Frame f{&spec, &kMessages[static_cast<size_t>(spec.messages)], &in, nullptr, 0, {}};

    switch (spec.args) {
    case CtlArgs::Braces:
        f.arg = "{}";
        f.argLen = 2;
        break;
    case CtlArgs::ReqList:
        f.arg = in.req->list;
        f.argLen = fieldLen(in.req->list);
        break;
    case CtlArgs::ReqParam:
    case CtlArgs::ParamCount:
        f.arg = in.req->header.param;
        f.argLen = fieldLen(in.req->header.param);
        break;
    case CtlArgs::Id:
        if (!in.id)
            return {};
        f.arg = in.id;
        f.argLen = std::strlen(in.id);
        break;
    case CtlArgs::None:
        break;
    }

    // The module may take its time, hang or end the process.
    hue_logFlush();
    std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
    if (!L) {
        HUE_ERROR_AS(spec.logFn, "cannot create a lua state");
        return {};
    }
    int status = lua_cpcall(L.get(), runSequence, &f);
    if (status != 0) {
        // Raised outside the module's own call: a metamethod on the module
        // table, or memory exhausted while pushing or opening the libraries.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const LogText err = errorText(L.get());
        HUE_ERROR_AS(spec.logFn, f.msg->pcall, err.n, err.p);
#pragma GCC diagnostic pop
        return {};
    }
    return std::move(f.out);
}

}  // namespace hue
