-- Simulated Hue controller, for machines without bridges or the real module.
--
-- hued requires this module in a fresh Lua state for every call, so nothing
-- survives in memory: the whole installation, the injected faults and the
-- call log live in one JSON file (see README.md next to hue-sim.lua). Every
-- call reads the file, logs itself, acts, and writes the file back.
--
-- The module must never raise on its own: a Lua error is one of the faults a
-- test injects on purpose, and a stray one would be mistaken for it.

local cjson = require "cjson"

local modname = ...
-- hue-sim.lua loads this file with this name to reach the state helpers
-- without the load-time faults getting in its way.
local TOOL_KEY = "__hue_sim_tool__"

local DEFAULT_PATH = "/tmp/hue_sim_state.json"
local MAX_CALLS = 200
local BRIDGE1, BRIDGE2 = "001788FFFE664DE3", "ECB5FAFFFE0A1B2C"

local function state_path()
    local p = os.getenv("HUE_SIM_STATE")
    if p == nil or p == "" then p = DEFAULT_PATH end
    return p
end

-- cjson 2.1 writes every empty table as {}; lists pass through arr() so that
-- an empty one comes out as [] (the daemon parses the light list as an array).
local EMPTY = "\1hue-sim empty array\1"
local EMPTY_TOKEN = (cjson.encode(EMPTY):gsub("%p", "%%%0"))

local function arr(t)
    if type(t) == "table" and next(t) == nil then return EMPTY end
    return t
end

local function encode(v)
    return (cjson.encode(v):gsub(EMPTY_TOKEN, "[]"))
end

local function copy(t)
    local c = {}
    for k, v in pairs(t) do c[k] = v end
    return c
end

local function find(list, id)
    if type(id) ~= "string" then return nil end
    for _, r in ipairs(list) do
        if r.id == id then return r end
    end
    return nil
end

local function new_light(id, name, on, bri, hue, sat, ct)
    return { id = id, name = name, type = "Extended color light", modelid = "LCT015",
             bridge = BRIDGE1, answering = true,
             on = on, bri = bri, hue = hue, sat = sat, ct = ct }
end

local function default_state()
    return {
        bridges = {
            { id = BRIDGE1, mac = "00:17:88:66:4d:e3", ip = "192.168.1.10", name = "Hue Bridge",
              modelid = "BSB002", swversion = "1.66.0", linked = false, linkButton = false },
            { id = BRIDGE2, mac = "ec:b5:fa:0a:1b:2c", ip = "192.168.1.11", name = "Hue Bridge 2",
              modelid = "BSB002", swversion = "1.66.0", linked = false, linkButton = false },
        },
        lights = {
            new_light("1", "Kitchen", 1, 254, 8418, 140, 366),
            new_light("2", "Living room", 1, 200, 41435, 77, 250),
            new_light("3", "Hallway", 0, 120, 8418, 140, 366),
        },
        scan = { pending = { new_light("4", "Bedroom", 1, 254, 8418, 140, 366) }, after = 3,
                 active = false, queries = 0 },
        faults = {},
        calls = {},
    }
end

-- ---------------------------------------------------------------- state file

-- JSON null reads back as a sentinel that every "is it set" test would take as
-- set; drop it so null means absent. The call log is left alone: there a null
-- stands for a nil argument and must keep its place.
local function strip_nulls(t, skip)
    for k, v in pairs(t) do
        if v == cjson.null then
            t[k] = nil
        elseif type(v) == "table" and k ~= skip then
            strip_nulls(v)
        end
    end
end

local function is_records(l)
    if type(l) ~= "table" then return false end
    local n = 0
    for _ in pairs(l) do n = n + 1 end
    if n ~= #l then return false end
    for _, r in ipairs(l) do
        if type(r) ~= "table" or type(r.id) ~= "string" then return false end
    end
    return true
end

-- A hand-edited file may leave keys out; they take the default installation's
-- value. Anything the functions could trip over makes the whole file count as
-- corrupt.
local function normalize(s)
    if type(s) ~= "table" then return nil end
    strip_nulls(s, "calls")
    local d = default_state()
    for k, v in pairs(d) do
        if s[k] == nil then s[k] = v end
    end
    if not is_records(s.bridges) or not is_records(s.lights) then return nil end
    if type(s.scan) ~= "table" or type(s.faults) ~= "table" then return nil end
    if s.scan.pending == nil then s.scan.pending = {} end
    if not is_records(s.scan.pending) then return nil end
    if s.scan.found ~= nil and type(s.scan.found) ~= "table" then s.scan.found = nil end
    if type(s.calls) ~= "table" then s.calls = {} end
    return s
end

-- Returns the state and whether it came from the file.
local function load_state()
    local f = io.open(state_path(), "rb")
    if not f then return default_state(), false end
    local text = f:read("*a")
    f:close()
    local ok, s = pcall(cjson.decode, text or "")
    if ok then s = normalize(s) end
    if not ok or not s then return default_state(), false end
    return s, true
end

local function encode_state(s)
    local out = copy(s)
    out.bridges = arr(s.bridges)
    out.lights = arr(s.lights)
    out.scan = copy(s.scan)
    out.scan.pending = arr(s.scan.pending)
    if s.scan.found then out.scan.found = arr(s.scan.found) end
    local calls = {}
    for i, c in ipairs(s.calls) do
        if type(c) == "table" then
            c = copy(c)
            if c.args then c.args = arr(c.args) end
        end
        calls[i] = c
    end
    out.calls = arr(calls)
    if out.module_fault == nil then out.module_fault = cjson.null end
    return encode(out)
end

-- Written beside the target and renamed over it, so a reader never sees half
-- a file. Concurrent writers still race on the one ".tmp" name: calls are
-- meant to be serialised.
local function save_state(s)
    local ok, text = pcall(encode_state, s)
    if not ok then return false end
    local path = state_path()
    local tmp = path .. ".tmp"
    local f = io.open(tmp, "wb")
    if not f then return false end
    local written = f:write(text)
    local closed = f:close()
    if not written or not closed then
        os.remove(tmp)
        return false
    end
    return os.rename(tmp, path) ~= nil
end

-- ---------------------------------------------------------------- replies

local function reply_error(code, msg)
    return code, encode({ error = msg })
end

local function bad_request()
    return reply_error(4, "bad request")
end

-- Decodes a request text; the second result tells a JSON array from an
-- object, which cjson alone cannot do for empty ones.
local function decode_request(text)
    if type(text) ~= "string" then return nil end
    local ok, v = pcall(cjson.decode, text)
    if not ok or type(v) ~= "table" then return nil end
    return v, text:match("^%s*%[") ~= nil
end

-- Element 0 of a request list names the bridge.
local function requested_bridge(text)
    local v, is_array = decode_request(text)
    if not v or not is_array then return nil end
    local e = v[1]
    if type(e) ~= "table" or type(e.fixed) ~= "table" or type(e.fixed.id) ~= "string" then
        return nil
    end
    return e.fixed.id
end

local function as_on(v)
    if v == true then return 1 elseif v == false then return 0 end
    return v
end

local FIXED = { id = true, name = true, type = true, modelid = true, bridge = true }
-- Never taken from a request: the fixed fields, the simulation's own switch,
-- and isOnline, which only the bridge reports.
local PROTECTED = { id = true, name = true, type = true, modelid = true, bridge = true,
                    answering = true, isOnline = true }

local function light_fixed(l)
    return { id = l.id, name = l.name, type = l.type, modelid = l.modelid, bridge = l.bridge }
end

local function light_entry(l)
    if l.answering == false then
        -- A bridge knows nothing current about an unreachable light.
        return { fixed = light_fixed(l), detail = { isOnline = "offline" } }
    end
    local d = { isOnline = "online" }
    for k, v in pairs(l) do
        if not PROTECTED[k] then d[k] = v end
    end
    d.on = as_on(d.on)
    return { fixed = light_fixed(l), detail = d }
end

local function light_list(st)
    local list = {}
    for i, l in ipairs(st.lights) do list[i] = light_entry(l) end
    return list
end

local function bridge_entry(b)
    return { fixed = { id = b.id, mac = b.mac, name = b.name, modelid = b.modelid },
             detail = { ip = b.ip, linked = b.linked, swversion = b.swversion } }
end

local function bridge_list(st)
    local list = {}
    for i, b in ipairs(st.bridges) do list[i] = bridge_entry(b) end
    return list
end

-- reqs: list of {id=, detail=}. Unknown and unreachable lights get an error
-- entry in place and make the code 1; the others are applied all the same.
local function apply_lights(st, reqs)
    local out, code = {}, 0
    for i, r in ipairs(reqs) do
        local l = find(st.lights, r.id)
        if not l then
            out[i] = { fixed = { id = r.id }, error = "unknown light" }
            code = 1
        elseif l.answering == false then
            out[i] = { fixed = { id = r.id }, error = "unreachable" }
            code = 1
        else
            local applied = {}
            for k, v in pairs(r.detail) do
                if type(k) == "string" and not PROTECTED[k] and v ~= cjson.null then
                    if k == "on" then v = as_on(v) end
                    l[k] = v
                    applied[k] = v
                end
            end
            out[i] = { fixed = { id = r.id }, detail = applied }
        end
    end
    return code, encode(arr(out))
end

local function light_requests(list)
    local reqs = {}
    for i, e in ipairs(list) do
        if type(e) ~= "table" or type(e.fixed) ~= "table" or type(e.fixed.id) ~= "string"
                or type(e.detail) ~= "table" then
            return nil
        end
        reqs[i] = { id = e.fixed.id, detail = e.detail }
    end
    return reqs
end

-- ---------------------------------------------------------------- functions

local impl = {}   -- name -> { results = 1|2, body = function(st, args, n) }

impl.getlist_light = { results = 2, body = function(st)
    return 0, encode(arr(light_list(st)))
end }

impl.set_light = { results = 2, body = function(st, a)
    local v, is_array = decode_request(a[1])
    local reqs = v and is_array and light_requests(v)
    if not reqs then return bad_request() end
    return apply_lights(st, reqs)
end }

impl.set_mulLight = { results = 2, body = function(st, a)
    local v, is_array = decode_request(a[1])
    if not v then return bad_request() end
    local reqs
    if is_array then
        reqs = light_requests(v)
    elseif type(v.detail) == "table" then
        reqs = {}
        for i, l in ipairs(st.lights) do reqs[i] = { id = l.id, detail = v.detail } end
    end
    if not reqs then return bad_request() end
    return apply_lights(st, reqs)
end }

impl.get_bridge = { results = 2, body = function(st, a)
    local id = requested_bridge(a[1])
    if not id then return bad_request() end
    local b = find(st.bridges, id)
    if not b then return reply_error(3, "no such bridge") end
    return 0, encode({ bridge_entry(b) })
end }

impl.getlist_bridge = { results = 2, body = function(st)
    return 0, encode(arr(bridge_list(st)))
end }

impl.getscan_bridge = impl.getlist_bridge

impl.hue_sync_ip_info = { results = 2, body = function(st)
    local list = {}
    for i, b in ipairs(st.bridges) do list[i] = { id = b.id, ip = b.ip } end
    return 0, encode({ bridges = arr(list) })
end }

impl.startscan_light = { results = 1, body = function(st)
    st.scan.queries = 0
    st.scan.active = true
    st.scan.found = nil
    return 0
end }

-- The daemon passes its own query counter; the scan ends when that reaches
-- "after". Once ended, every further query repeats what the scan found, as a
-- bridge keeps reporting its last scan.
impl.getscan_light = { results = 2, body = function(st, a)
    local sc = st.scan
    if sc.active ~= true then return reply_error(1, "no scan") end
    local count = a[2]
    if type(count) ~= "number" then return bad_request() end
    sc.queries = (tonumber(sc.queries) or 0) + 1
    if count < (tonumber(sc.after) or 3) then
        return 0, encode({ scanning = true, new = EMPTY })
    end
    if not sc.found then
        sc.found = {}
        for _, p in ipairs(sc.pending) do
            if not find(st.lights, p.id) then
                st.lights[#st.lights + 1] = p
                sc.found[#sc.found + 1] = p.id
            end
        end
        sc.pending = {}
    end
    local new = {}
    for _, id in ipairs(sc.found) do
        local l = find(st.lights, id)
        if l then new[#new + 1] = light_fixed(l) end
    end
    return 0, encode({ scanning = false, new = arr(new) })
end }

impl.link_bridge = { results = 2, body = function(st, a)
    local id = requested_bridge(a[1])
    if not id then return bad_request() end
    local b = find(st.bridges, id)
    if not b then return reply_error(3, "no such bridge") end
    if b.linkButton ~= true then return reply_error(1, "link button not pressed") end
    b.linked = true
    b.linkButton = false
    -- The real reply would carry the bridge's user key; it must never reach
    -- the daemon's replies or logs, so the simulation has none to leak.
    return 0, encode({ { fixed = { id = id }, detail = { linked = true } } })
end }

impl.unlink_bridge = { results = 1, body = function(st, a)
    local id = requested_bridge(a[1])
    if not id then return 4 end
    local b = find(st.bridges, id)
    if not b then return 3 end
    b.linked = false
    return 0
end }

impl.check_id = { results = 1, body = function(st, a)
    if find(st.lights, a[1]) then return 0 end
    return 1
end }

-- ---------------------------------------------------------------- faults

-- A fault with "times" left at zero or below is spent.
local function live(f)
    return type(f) == "table" and (f.times == nil or (tonumber(f.times) or 0) > 0)
end

local function take_fault(st, name)
    local f = st.faults[name]
    if not live(f) then
        if f ~= nil then st.faults[name] = nil end
        return {}
    end
    if f.times ~= nil then
        local left = tonumber(f.times) - 1
        if left <= 0 then st.faults[name] = nil else f.times = left end
    end
    return f
end

-- os.clock counts the CPU time of the whole process, so in a daemon with
-- other busy threads this ends early; it never ends late by much.
local function pause(ms)
    ms = tonumber(ms)
    if not ms or ms <= 0 then return end
    local stop = os.clock() + ms / 1000
    while os.clock() < stop do end
end

local function pad_text(n)
    if n >= 10 then return '{"pad":"' .. string.rep("x", n - 10) .. '"}' end
    return string.rep("1", n)   -- still JSON (a number) when an object won't fit
end

local function sized_text(name, st, n)
    n = math.floor(tonumber(n) or 0)
    if name == "getlist_light" then
        local list = light_list(st)
        if #list > 0 then
            list[1].fixed.name = ""
            local base = #encode(list)
            if n >= base then
                list[1].fixed.name = string.rep("x", n - base)
                return encode(list)
            end
        end
    end
    return pad_text(n)
end

local CODE_TYPES = { string = "error", numeric_string = "0", boolean = true, nan = 0 / 0 }
local TEXT_TYPES = { number = 42, boolean = true }

-- Returns the results and how many of them there are.
local function shape(name, nres, st, code, text, f)
    local count = nres
    if f.code ~= nil then code = f.code end
    local ct = f.code_type
    if ct == "nil" then code = nil
    elseif ct == "table" then code = {}
    elseif CODE_TYPES[ct] ~= nil then code = CODE_TYPES[ct] end
    -- A text fault on a one-result function adds the text as a second result.
    if f.text_size ~= nil or f.text ~= nil or f.text_type ~= nil then count = 2 end
    if f.text_size ~= nil then text = sized_text(name, st, f.text_size) end
    if f.text ~= nil then text = f.text end
    local tt = f.text_type
    if tt == "nil" then text = nil
    elseif tt == "table" then text = {}
    elseif TEXT_TYPES[tt] ~= nil then text = TEXT_TYPES[tt] end
    if f.results ~= nil then count = math.max(0, math.floor(tonumber(f.results) or 0)) end
    return { code, text }, count
end

local function log_arg(v)
    local t = type(v)
    if t == "nil" then return cjson.null end
    if t == "number" then
        if v ~= v or v == math.huge or v == -math.huge then return "<number " .. tostring(v) .. ">" end
        return v
    end
    if t == "string" or t == "boolean" then return v end
    return "<" .. t .. ">"
end

local function run(name, def, n, args)
    local st = load_state()
    local logged = {}
    for i = 1, n do logged[i] = log_arg(args[i]) end
    local calls = st.calls
    calls[#calls + 1] = { fn = name, args = logged, nargs = n }
    if #calls > MAX_CALLS then
        local kept = {}
        for i = #calls - MAX_CALLS + 1, #calls do kept[#kept + 1] = calls[i] end
        st.calls = kept
    end

    local f = take_fault(st, name)
    if f.raise_table == true or type(f.raise) == "string" then
        save_state(st)
        pause(f.sleep_ms)
        return { raise = f.raise_table == true and {} or f.raise }
    end

    local ok, code, text = pcall(def.body, st, args, n)
    if not ok then
        code, text = 4, encode({ error = "internal error: " .. tostring(code) })
    end
    save_state(st)
    pause(f.sleep_ms)
    local res, count = shape(name, def.results, st, code, text, f)
    return { res = res, count = count }
end

local M = {}
for name, def in pairs(impl) do
    M[name] = function(...)
        local n = select("#", ...)
        local ok, out = pcall(run, name, def, n, { ... })
        if not ok then
            if def.results == 1 then return 4 end
            return 4, encode({ error = "internal error: " .. tostring(out) })
        end
        if out.raise ~= nil then error(out.raise, 0) end
        return unpack(out.res, 1, out.count)
    end
end

if modname == TOOL_KEY then
    return { path = state_path, load = load_state, save = save_state, default = default_state,
             encode = encode, arr = arr, find = find }
end

-- ---------------------------------------------------------------- load time

local st = load_state()

-- "times" does not count requires: every call requires the module, whichever
-- function it then looks up.
for name, f in pairs(st.faults) do
    if live(f) then
        if f.missing == true then M[name] = nil
        elseif f.not_function == "table" then M[name] = {}
        elseif f.not_function == "number" then M[name] = 42 end
    end
end

local mf = st.module_fault
if mf == "raise" then
    error("hueCtrl: simulated load failure", 0)
elseif mf == "number" then
    return 42
elseif mf == "nil" then
    return
elseif mf == "metatable_raise" then
    return setmetatable(M, { __index = function(_, k)
        error("hueCtrl: no field " .. tostring(k), 0)
    end })
end
return M
