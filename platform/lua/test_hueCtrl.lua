-- Self-test of the simulated controller:  lua5.1 platform/lua/test_hueCtrl.lua
-- Every call loads the module afresh, as hued does, so state can only pass
-- through the state file.
local dir = arg[0]:match("^(.*)/") or "."
package.path = dir .. "/?.lua;" .. package.path
local cjson = require "cjson"

local MOD = "luci.model.hueCtrl"
local B1, B2 = "001788FFFE664DE3", "ECB5FAFFFE0A1B2C"
local STATE = os.tmpname()
local LUA = arg[-1] or "lua5.1"

-- Lua 5.1 cannot set the environment, so the module's lookup is redirected;
-- the tool, a separate process, gets the variable on its command line.
local real_getenv = os.getenv
os.getenv = function(k)
    if k == "HUE_SIM_STATE" then return STATE end
    return real_getenv(k)
end

local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs hue-sim.lua; returns its exit status and output.
local function sim(...)
    local cmd = "HUE_SIM_STATE=" .. q(STATE) .. " " .. q(LUA) .. " " .. q(dir .. "/hue-sim.lua")
    for _, a in ipairs({ ... }) do cmd = cmd .. " " .. q(a) end
    local p = io.popen(cmd .. " 2>&1; echo rc=$?")
    local out = p:read("*a")
    p:close()
    return tonumber(out:match("rc=(%d+)%s*$")), out
end

local function pack(...) return { n = select("#", ...), ... } end

local function fresh()
    package.loaded[MOD] = nil
    return require(MOD)
end

local function call(fn, ...) return pack(fresh()[fn](...)) end

local function read_state()
    local f = assert(io.open(STATE, "rb"))
    local text = f:read("*a")
    f:close()
    return cjson.decode(text), text
end

local function write_raw(text)
    local f = assert(io.open(STATE, "wb"))
    f:write(text)
    f:close()
end

local function edit(fn)
    local s = read_state()
    fn(s)
    write_raw(cjson.encode(s))
end

local function fail(msg) error(msg, 3) end

local function eq(got, want, what)
    if got ~= want then
        fail((what or "value") .. ": got " .. tostring(got) .. ", want " .. tostring(want))
    end
end

local function check(cond, what) if not cond then fail(what) end end

local function same(a, b)
    if type(a) ~= "table" or type(b) ~= "table" then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
end

local function is(got, want, what)
    if not same(got, want) then
        local ok, text = pcall(cjson.encode, got)
        fail((what or "value") .. ": got " .. (ok and text or tostring(got)))
    end
end

local dec = cjson.decode

-- getlist_light as a map from light id to entry.
local function lights()
    local r = call("getlist_light", "{}")
    eq(r[1], 0, "getlist_light code")
    local map = {}
    for _, e in ipairs(dec(r[2])) do map[e.fixed.id] = e end
    return map
end

local failed = 0
local function test(name, f)
    local ok, err = pcall(function()
        eq(sim("init"), 0, "hue-sim init")
        f()
    end)
    if ok then
        print("ok    " .. name)
    else
        failed = failed + 1
        print("FAIL  " .. name .. ": " .. tostring(err))
    end
end

test("set changes what getlist reports", function()
    local r = call("set_light", '[{"fixed":{"id":"2"},"detail":{"on":false,"bri":17,"isOnline":"offline"}}]')
    eq(r[1], 0, "code")
    is(dec(r[2]), { { fixed = { id = "2" }, detail = { on = 0, bri = 17 } } }, "reply")
    local l = lights()
    eq(l["2"].detail.on, 0, "on, as a number")
    eq(l["2"].detail.bri, 17, "bri")
    eq(l["2"].detail.isOnline, "online", "isOnline is never taken from a request")
    eq(l["1"].detail.bri, 254, "another light")

    r = call("set_mulLight", '[{"fixed":{"id":"1"},"detail":{"bri":5}},{"fixed":{"id":"3"},"detail":{"bri":6}}]')
    eq(r[1], 0, "set_mulLight list code")
    l = lights()
    eq(l["1"].detail.bri, 5, "first of several")
    eq(l["3"].detail.bri, 6, "second of several")

    r = call("set_mulLight", '{"detail":{"on":true}}')
    eq(r[1], 0, "set_mulLight object code")
    eq(#dec(r[2]), 3, "one reply entry per light")
    for id, e in pairs(lights()) do eq(e.detail.on, 1, "light " .. id .. " on") end
end)

test("a light that does not answer is offline and left alone", function()
    eq(sim("answering", "3", "no"), 0, "hue-sim answering")
    is(lights()["3"].detail, { isOnline = "offline" }, "offline detail")
    local r = call("set_light", '[{"fixed":{"id":"1"},"detail":{"bri":9}},'
        .. '{"fixed":{"id":"3"},"detail":{"bri":9}},{"fixed":{"id":"9"},"detail":{"bri":9}}]')
    eq(r[1], 1, "code")
    is(dec(r[2]), { { fixed = { id = "1" }, detail = { bri = 9 } },
                    { fixed = { id = "3" }, error = "unreachable" },
                    { fixed = { id = "9" }, error = "unknown light" } }, "reply")
    eq(sim("answering", "3", "yes"), 0, "hue-sim answering")
    eq(lights()["3"].detail.bri, 120, "nothing applied while unreachable")
    eq(lights()["1"].detail.bri, 9, "the reachable light still applied")
end)

test("malformed set requests get code 4", function()
    local cases = {
        { "set_light", "not json" },
        { "set_light", '{"detail":{"on":1}}' },           -- an object is no list here
        { "set_light", '[{"detail":{"on":1}}]' },
        { "set_light", '[{"fixed":{"id":1},"detail":{}}]' },  -- ids are strings
        { "set_light", nil },
        { "set_mulLight", "not json" },
        { "set_mulLight", "{}" },
        { "set_mulLight", '[{"fixed":{"id":"1"}}]' },
    }
    for _, c in ipairs(cases) do
        local r = call(c[1], c[2])
        local what = c[1] .. "(" .. tostring(c[2]) .. ")"
        eq(r[1], 4, what)
        is(dec(r[2]), { error = "bad request" }, what)
    end
    eq(lights()["1"].detail.on, 1, "nothing applied")
end)

test("an empty light list is the text []", function()
    edit(function(s) s.lights = {} end)
    eq(call("getlist_light", "{}")[2], "[]", "getlist_light")
    eq(call("set_mulLight", '{"detail":{"on":0}}')[2], "[]", "set_mulLight on no lights")
end)

test("scan finds the pending light after enough queries", function()
    local r = call("getscan_light", "{}", 1)
    eq(r[1], 1, "code without a scan")
    is(dec(r[2]), { error = "no scan" }, "text without a scan")
    r = call("startscan_light", "{}")
    eq(r.n, 1, "startscan_light results")
    eq(r[1], 0, "startscan_light code")
    for count = 1, 2 do
        r = call("getscan_light", "{}", count)
        eq(r[1], 0, "code while scanning")
        check(r[2]:find('"new":[]', 1, true), "empty new list is []: " .. r[2])
        eq(dec(r[2]).scanning, true, "scanning at query " .. count)
    end
    eq(call("check_id", "4")[1], 1, "not found before the scan ends")
    for count = 3, 4 do
        r = call("getscan_light", "{}", count)
        eq(r[1], 0, "code at query " .. count)
        local v = dec(r[2])
        eq(v.scanning, false, "scanning at query " .. count)
        is(v.new, { { id = "4", name = "Bedroom", type = "Extended color light",
                      modelid = "LCT015", bridge = B1 } }, "new at query " .. count)
    end
    eq(call("check_id", "4")[1], 0, "found light is known")
    local n = 0
    for _ in pairs(lights()) do n = n + 1 end
    eq(n, 4, "lights after the scan (moved once)")

    call("startscan_light", "{}")
    is(dec(call("getscan_light", "{}", 3)[2]), { scanning = false, new = {} }, "a second scan finds nothing")
end)

test("link fails until the link button is pressed", function()
    local req = cjson.encode({ { fixed = { id = B1 } } })
    local r = call("link_bridge", req)
    eq(r[1], 1, "code before the press")
    is(dec(r[2]), { error = "link button not pressed" }, "text before the press")
    eq(sim("press-button", B1), 0, "hue-sim press-button")
    r = call("link_bridge", req)
    eq(r[1], 0, "code after the press")
    is(dec(r[2]), { { fixed = { id = B1 }, detail = { linked = true } } }, "reply (nothing else, no key)")
    eq(call("link_bridge", req)[1], 1, "a press links once")

    r = call("get_bridge", req)
    eq(r[1], 0, "get_bridge code")
    is(dec(r[2]), { { fixed = { id = B1, mac = "00:17:88:66:4d:e3", name = "Hue Bridge", modelid = "BSB002" },
                      detail = { ip = "192.168.1.10", linked = true, swversion = "1.66.0" } } }, "get_bridge")
    local list = dec(call("getlist_bridge", "{}")[2])
    eq(list[2].fixed.id, B2, "second bridge")
    eq(list[2].detail.linked, false, "the other bridge stays unlinked")
    is(dec(call("getscan_bridge")[2]), list, "getscan_bridge")
    is(dec(call("hue_sync_ip_info", "{}")[2]),
       { bridges = { { id = B1, ip = "192.168.1.10" }, { id = B2, ip = "192.168.1.11" } } }, "hue_sync_ip_info")

    r = call("unlink_bridge", req)
    eq(r.n, 1, "unlink_bridge results")
    eq(r[1], 0, "unlink_bridge code")
    eq(dec(call("get_bridge", req)[2])[1].detail.linked, false, "linked after unlink")

    local unknown = cjson.encode({ { fixed = { id = "0000" } } })
    local cases = {
        { "link_bridge", unknown, 3 }, { "unlink_bridge", unknown, 3 }, { "get_bridge", unknown, 3 },
        { "link_bridge", "nope", 4 }, { "unlink_bridge", "[]", 4 },
        { "get_bridge", '{"fixed":{"id":"' .. B1 .. '"}}', 4 },
    }
    for _, c in ipairs(cases) do eq(call(c[1], c[2])[1], c[3], c[1] .. "(" .. c[2] .. ")") end
    check(sim("press-button", "0000") ~= 0, "hue-sim accepts an unknown bridge")
end)

test("check_id", function()
    for _, c in ipairs({ { "1", 0 }, { "3", 0 }, { "4", 1 }, { "", 1 }, { 1, 1 } }) do
        local r = call("check_id", c[1])
        eq(r.n, 1, "results")
        eq(r[1], c[2], "check_id(" .. cjson.encode(c[1]) .. ")")
    end
end)

test("result faults", function()
    local bridge_req = cjson.encode({ { fixed = { id = B1 } } })
    local function list_of(n)
        return function(r)
            eq(r[1], 0, "code")
            eq(#r[2], n, "text length")
            local v = dec(r[2])
            eq(#v, 3, "lights in the padded list")
            eq(v[3].fixed.name, "Hallway", "an unpadded light")
        end
    end
    local cases = {
        { "getlist_light", { code = -7 }, function(r) eq(r[1], -7); eq(#dec(r[2]), 3, "text kept") end },
        { "getlist_light", { code = 5e9 }, function(r) eq(r[1], 5e9) end },
        { "check_id", { code = 2.5 }, function(r) eq(r[1], 2.5) end, "1" },
        { "getlist_light", { code_type = "string" }, function(r)
            eq(type(r[1]), "string"); eq(tonumber(r[1]), nil, "numeric") end },
        { "getlist_light", { code_type = "numeric_string" }, function(r) eq(r[1], "0") end },
        { "getlist_light", { code_type = "nil" }, function(r) eq(r.n, 2, "results"); eq(r[1], nil) end },
        { "getlist_light", { code_type = "table" }, function(r) eq(type(r[1]), "table") end },
        { "getlist_light", { code_type = "boolean" }, function(r) eq(type(r[1]), "boolean") end },
        { "getlist_light", { code_type = "nan" }, function(r) check(r[1] ~= r[1], "not NaN") end },
        { "getlist_light", { text = "not json" }, function(r) eq(r[2], "not json") end },
        { "getlist_light", { text_type = "nil" }, function(r) eq(r.n, 2, "results"); eq(r[2], nil) end },
        { "getlist_light", { text_type = "number" }, function(r) eq(r[2], 42) end },
        { "getlist_light", { text_type = "table" }, function(r) eq(type(r[2]), "table") end },
        { "getlist_light", { text_type = "boolean" }, function(r) eq(type(r[2]), "boolean") end },
        { "check_id", { text = "x" }, function(r) eq(r.n, 2, "results"); eq(r[1], 0); eq(r[2], "x") end, "1" },
        { "getlist_light", { results = 1 }, function(r) eq(r.n, 1, "results"); eq(r[1], 0) end },
        { "startscan_light", { results = 0 }, function(r) eq(r.n, 0, "results") end },
        { "getlist_light", { text_size = 143199 }, list_of(143199) },
        { "getlist_light", { text_size = 143200 }, list_of(143200) },
        { "get_bridge", { text_size = 143200 }, function(r)
            eq(#r[2], 143200, "text length"); eq(type(dec(r[2]).pad), "string", "pad") end,
          bridge_req },
    }
    for _, c in ipairs(cases) do
        local fn, fault, verify, arg1 = c[1], c[2], c[3], c[4] or "{}"
        edit(function(s) s.faults = { [fn] = fault } end)
        local ok, err = pcall(verify, call(fn, arg1))
        if not ok then fail(fn .. " " .. cjson.encode(fault) .. ": " .. tostring(err)) end
    end
end)

test("raise, sleep and times faults", function()
    local cases = {
        { { raise = "boom" }, function(ok, e) eq(ok, false, "raised"); eq(e, "boom", "message, no position") end },
        { { raise_table = true }, function(ok, e) eq(ok, false, "raised"); eq(type(e), "table", "error value") end },
    }
    for _, c in ipairs(cases) do
        edit(function(s) s.faults = { check_id = c[1] } end)
        c[2](pcall(fresh().check_id, "1"))
    end

    edit(function(s) s.faults = { check_id = { sleep_ms = 150 } } end)
    local t0 = os.clock()
    eq(call("check_id", "1")[1], 0, "slow answer")
    check(os.clock() - t0 >= 0.15, "answered before sleep_ms")

    edit(function(s) s.faults = { check_id = { code = 9, times = 2 } } end)
    eq(call("check_id", "1")[1], 9, "first")
    eq(call("check_id", "1")[1], 9, "second")
    eq(read_state().faults.check_id, nil, "spent fault left in the file")
    eq(call("check_id", "1")[1], 0, "third")
end)

test("missing and non-function fields", function()
    for _, c in ipairs({ { { missing = true }, "nil" }, { { not_function = "table" }, "table" },
                         { { not_function = "number" }, "number" } }) do
        edit(function(s) s.faults = { check_id = c[1] } end)
        local m = fresh()
        eq(type(m.check_id), c[2], cjson.encode(c[1]))
        eq(type(m.getlist_light), "function", "other functions with " .. cjson.encode(c[1]))
    end
end)

test("module faults", function()
    local cases = {
        { "raise", function(ok) eq(ok, false, "require raised") end },
        { "number", function(ok, v) eq(v, 42, "module value") end },
        { "nil", function(ok, v) eq(v, true, "module value") end },
        { "metatable_raise", function(ok, m)
            eq(ok, true, "require")
            eq(pcall(function() return m.no_such_field end), false, "lookup of a missing field raised")
            eq(m.check_id("1"), 0, "existing function")
        end },
    }
    for _, c in ipairs(cases) do
        edit(function(s) s.module_fault = c[1] end)
        package.loaded[MOD] = nil
        c[2](pcall(require, MOD))
    end
    eq(sim("module-fault", "none"), 0, "hue-sim works despite a module fault")
    eq(type(fresh()), "table", "module after clearing")
end)

test("the call log records each call with its arguments", function()
    call("getscan_light", "abc", 1)
    call("getscan_bridge")
    call("check_id", "1", nil)
    edit(function(s) s.faults = { set_light = { raise = "boom" } } end)
    pcall(fresh().set_light, "[]")
    local s, text = read_state()
    is(s.calls, { { fn = "getscan_light", args = { "abc", 1 }, nargs = 2 },
                  { fn = "getscan_bridge", args = {}, nargs = 0 },
                  { fn = "check_id", args = { "1", cjson.null }, nargs = 2 },
                  { fn = "set_light", args = { "[]" }, nargs = 1 } }, "calls")
    check(text:find('"args":[]', 1, true), "no-argument call not logged as []")
    local _, out = sim("calls")
    check(out:find('getscan_light ["abc",1]', 1, true), "hue-sim calls: " .. out)

    edit(function(s)
        s.calls = {}
        for i = 1, 200 do s.calls[i] = { fn = "old", args = { i }, nargs = 1 } end
    end)
    call("check_id", "2")
    local calls = read_state().calls
    eq(#calls, 200, "log length")
    eq(calls[1].args[1], 2, "oldest kept")
    eq(calls[200].fn, "check_id", "newest")
end)

test("state file absent or corrupt", function()
    os.remove(STATE)
    eq(#dec(call("getlist_light", "{}")[2]), 3, "lights without a file")
    eq(#read_state().calls, 1, "file written by the first call")
    check(io.open(STATE .. ".tmp") == nil, "temporary file left behind")
    for _, text in ipairs({ "", "{{{", "[1,2", '{"lights":5}', '{"lights":[7]}' }) do
        write_raw(text)
        local r = call("getlist_light", "{}")
        eq(r[1], 0, "code with " .. text)
        eq(#dec(r[2]), 3, "default lights with " .. text)
        eq(#read_state().calls, 1, "file rewritten after " .. text)
    end
    write_raw('{"lights":[]}')
    eq(call("getlist_light", "{}")[2], "[]", "lights given")
    eq(#read_state().bridges, 2, "bridges left out come from the default")
end)

os.remove(STATE)
os.remove(STATE .. ".tmp")
if failed > 0 then
    io.stderr:write(failed .. " test(s) failed\n")
    os.exit(1)
end
print("all passed")
