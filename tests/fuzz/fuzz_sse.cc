// The event-stream parser and the chunked decoder (controller/lua/hued/sse.lua),
// run in an embedded Lua 5.1 that loads the module once.
//
// Input: the first byte's low four bits give N, the next N bytes are the
// lengths of the first N pieces, and the rest of the input is the last piece.
// The pieces go in turn to a parser with the module's bounds, to one with
// small bounds (so that short inputs reach them), and to a chunked decoder
// with small bounds whose output feeds a third parser.
// Checks: no Lua error escapes; `pending` never exceeds line_max + event_max
// (the decoder's, its size-line bound); no event's data exceeds event_max;
// ids hold no NUL; a spent parser or decoder stays spent with the same
// reason; the pieces give the same events, reason and payload as the whole
// input fed at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}


namespace {

lua_State *L = nullptr;

#ifdef HUED_FUZZ_LUA_COVERAGE
// libFuzzer sees only instrumented C and C++, and the interpreter is neither:
// each pair of Lua lines run in a row (both files' lines, hashed) counts here
// as an edge, so the fuzzer is led by the module's branches.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t luaEdges[1 << 14];
int lastLine = 0;

void lineHook(lua_State *, lua_Debug *ar)
{
    const unsigned edge = (static_cast<unsigned>(lastLine) * 7919u) ^ static_cast<unsigned>(ar->currentline);
    uint8_t &c = luaEdges[edge & (sizeof luaEdges - 1)];
    if (c != 255) ++c;
    lastLine = ar->currentline;
}
#endif

// Returns nil when every check holds, or the broken one's text.
constexpr const char *kHarness = R"lua(
local sse = require "hued.sse"

local function show(evs)
    local t = {}
    for i, e in ipairs(evs) do
        t[i] = string.format("%q|%q|%q", tostring(e.id), tostring(e.event), e.data)
    end
    return table.concat(t, ",")
end

local function parse(opts, pieces)
    local p, all = sse.new(opts), {}
    for _, s in ipairs(pieces) do
        local evs, err = p:feed(s)
        if p.pending > p.line_max + p.event_max then
            return nil, "pending " .. p.pending .. " over the bounds"
        end
        if not evs then
            if p.err ~= err then return nil, "err field " .. tostring(p.err) .. " for " .. tostring(err) end
            local again, err2 = p:feed("data: x\n\n")
            if again ~= nil or err2 ~= err then return nil, "not spent after " .. tostring(err) end
            return all, nil, err
        end
        for _, e in ipairs(evs) do
            if type(e.data) ~= "string" or #e.data > p.event_max then
                return nil, "event data over event_max"
            end
            if e.id ~= nil and (type(e.id) ~= "string" or e.id:find("\0", 1, true)) then
                return nil, "bad id"
            end
            if e.event ~= nil and type(e.event) ~= "string" then return nil, "bad event type" end
            all[#all + 1] = e
        end
        if p.last_id ~= nil and p.last_id:find("\0", 1, true) then return nil, "last_id with NUL" end
    end
    return all
end

local function dechunk(opts, pieces)
    local d, out = sse.dechunk(opts), {}
    for _, s in ipairs(pieces) do
        local b, err = d:feed(s)
        if d.pending > d.size_line_max then return nil, "decoder pending " .. d.pending end
        if not b then
            local again, err2 = d:feed("1\r\nx\r\n")
            if again ~= nil or err2 ~= err then return nil, "decoder not spent after " .. tostring(err) end
            return out, nil, err
        end
        if type(b) ~= "string" then return nil, "decoder gave a " .. type(b) end
        out[#out + 1] = b
    end
    return out
end

local SMALL = { line_max = 48, event_max = 96 }
local CHUNKS = { chunk_max = 300, size_line_max = 12, trailer_max = 40 }

return function(pieces)
    local whole = { table.concat(pieces) }
    for _, opts in ipairs({ {}, SMALL }) do
        local a, bad, ea = parse(opts, pieces)
        if not a then return bad end
        local b, bad2, eb = parse(opts, whole)
        if not b then return bad2 end
        if ea ~= eb then return "reason " .. tostring(ea) .. " in pieces, " .. tostring(eb) .. " whole" end
        if not ea and show(a) ~= show(b) then return "events differ in pieces and whole" end
    end
    local out, bad, ec = dechunk(CHUNKS, pieces)
    if not out then return bad end
    local out2, bad2, ec2 = dechunk(CHUNKS, whole)
    if not out2 then return bad2 end
    if ec ~= ec2 then return "decoder reason " .. tostring(ec) .. " in pieces, " .. tostring(ec2) .. " whole" end
    if not ec and table.concat(out) ~= table.concat(out2) then return "payload differs in pieces and whole" end
    local _, bad3 = parse(SMALL, out)
    return bad3
end
)lua";

void luaFail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s: %s\n", what, lua_tostring(L, -1));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, HUE_SOURCE_DIR "/controller/lua/?.lua");
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
    if (luaL_loadstring(L, kHarness) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        luaFail("loading hued.sse and the harness");
    lua_setfield(L, LUA_REGISTRYINDEX, "hued_fuzz_sse");
#ifdef HUED_FUZZ_LUA_COVERAGE
    lua_sethook(L, lineHook, LUA_MASKLINE, 0);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lua_getfield(L, LUA_REGISTRYINDEX, "hued_fuzz_sse");
    lua_newtable(L);
    size_t at = 0, n = 0, k = 0;
    if (size > 0) {
        n = data[0] & 15;
        at = 1;
    }
    const size_t lengths = at;
    at += n;
    if (at > size) at = size;
    for (size_t i = 0; i < n && lengths + i < size; ++i) {
        const size_t len = data[lengths + i];
        const size_t take = len < size - at ? len : size - at;
        lua_pushlstring(L, reinterpret_cast<const char *>(data + at), take);
        lua_rawseti(L, -2, static_cast<int>(++k));
        at += take;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(data + at), size - at);
    lua_rawseti(L, -2, static_cast<int>(++k));
    if (lua_pcall(L, 1, 1, 0) != 0) luaFail("a Lua error escaped");
    if (!lua_isnil(L, -1)) luaFail("hued.sse");
    lua_pop(L, 1);
    return 0;
}
