-- The bridges' v1 JSON and the daemon's texts, both ways. Pure functions:
-- no files, no network, so they are tested with the API's own shapes.
local cjson = require "cjson"

local M = {}

-- cjson writes every empty table as {}; lists go through arr() so that an
-- empty one comes out as [] (the daemon parses the light list as an array).
local EMPTY = "\1hued empty array\1"
local EMPTY_TOKEN = (cjson.encode(EMPTY):gsub("%p", "%%%0"))

function M.arr(t)
    if type(t) == "table" and next(t) == nil then return EMPTY end
    return t
end

function M.encode(v)
    return (cjson.encode(v):gsub(EMPTY_TOKEN, "[]"))
end

function M.decode(text)
    if type(text) ~= "string" then return nil end
    local ok, v = pcall(cjson.decode, text)
    if not ok then return nil end
    return v
end

-- A request list: a JSON array of objects with a string fixed.id. Returns
-- the elements, or nil.
function M.request_list(text)
    local v = M.decode(text)
    if type(v) ~= "table" or not text:match("^%s*%[") then return nil end
    for _, e in ipairs(v) do
        if type(e) ~= "table" or type(e.fixed) ~= "table" or type(e.fixed.id) ~= "string" then
            return nil
        end
    end
    if #v == 0 and next(v) ~= nil then return nil end
    return v
end

-- The first error of an API answer ([{"error":{type,address,description}}]).
function M.api_error(answer)
    if type(answer) ~= "table" then return nil end
    local first = answer[1]
    if type(first) == "table" and type(first.error) == "table" then
        return tonumber(first.error.type), tostring(first.error.description or "")
    end
    return nil
end

local ERROR_TEXT = {
    [1] = "the bridge no longer knows this router: press its link button and link it again",
    [3] = "unknown light",
    [7] = "invalid value",
    [201] = "device is off",
}

function M.error_text(etype, description)
    return ERROR_TEXT[etype] or ("bridge error " .. tostring(etype) .. ": " .. tostring(description or ""))
end

local function on01(v)
    if v == true then return 1 elseif v == false then return 0 end
    return nil
end

-- cjson reads NaN and infinities but cannot write them: one such value from
-- a bridge would fail the whole list.
local function finite(v)
    return type(v) == "number" and v == v and v ~= math.huge and v ~= -math.huge
end

-- One light of GET /api/<key>/lights as the daemon's element.
function M.light_entry(id, bridge_id, hl)
    local st = type(hl.state) == "table" and hl.state or {}
    local fixed = { id = id, name = hl.name, type = hl.type, modelid = hl.modelid, bridge = bridge_id }
    if st.reachable == false then
        -- A bridge knows nothing current about a lamp it cannot reach.
        return { fixed = fixed, detail = { isOnline = "offline" } }
    end
    local d = { isOnline = "online", on = on01(st.on) }
    for _, k in ipairs({ "bri", "hue", "sat", "ct" }) do
        if finite(st[k]) then d[k] = st[k] end
    end
    if type(st.colormode) == "string" then d.colormode = st.colormode end
    if type(st.xy) == "table" and #st.xy == 2 and finite(st.xy[1]) and finite(st.xy[2]) then
        d.xy = { st.xy[1], st.xy[2] }
    end
    return { fixed = fixed, detail = d }
end

-- A light known from the id map whose bridge did not answer.
function M.offline_entry(rec)
    return { fixed = { id = rec.id, name = rec.name, type = rec.type, modelid = rec.modelid, bridge = rec.bridge },
             detail = { isOnline = "offline" } }
end

function M.light_fixed(rec)
    return { id = rec.id, name = rec.name, type = rec.type, modelid = rec.modelid, bridge = rec.bridge }
end

local function int_in(lo, hi)
    return function(v)
        if type(v) ~= "number" or v ~= math.floor(v) or v < lo or v > hi then return nil end
        return v
    end
end

local function one_of(...)
    local ok = {}
    for _, s in ipairs({ ... }) do ok[s] = true end
    return function(v) if ok[v] then return v end end
end

-- What a state PUT may carry, and how the daemon's value becomes the API's.
local SETTABLE = {
    on = function(v)
        if v == true or v == 1 then return true elseif v == false or v == 0 then return false end
    end,
    bri = int_in(1, 254),
    hue = int_in(0, 65535),
    sat = int_in(0, 254),
    ct = int_in(153, 500),
    transitiontime = int_in(0, 65535),
    alert = one_of("none", "select", "lselect"),
    effect = one_of("none", "colorloop"),
    xy = function(v)
        if type(v) == "table" and #v == 2 and type(v[1]) == "number" and type(v[2]) == "number"
                and v[1] >= 0 and v[1] <= 1 and v[2] >= 0 and v[2] <= 1 then
            return { v[1], v[2] }
        end
    end,
}
-- Members of the daemon's detail that describe the light rather than ask for a change.
local IGNORED = { isOnline = true, spaceId = true, colormode = true, reachable = true }

-- The daemon's "detail" as a state PUT body. Returns body (nil when nothing
-- is left to send) and failed {member = text} for what was refused here.
function M.state_body(detail)
    local body, failed, any = {}, {}, false
    for k, v in pairs(detail) do
        if type(k) == "string" and not IGNORED[k] and v ~= cjson.null then
            local conv = SETTABLE[k]
            local value = conv and conv(v)
            if value == nil then
                failed[k] = conv and "invalid value" or "not settable"
            else
                body[k] = value
                any = true
            end
        end
    end
    return any and body or nil, failed
end

-- A state PUT's answer: [{"success":{"/lights/1/state/on":true}},{"error":{...}}].
-- Returns applied {member = value as the daemon writes it}, failed {member = text}.
function M.put_result(answer, applied, failed)
    applied, failed = applied or {}, failed or {}
    if type(answer) ~= "table" then return applied, failed end
    for _, e in ipairs(answer) do
        if type(e) == "table" and type(e.success) == "table" then
            for addr, v in pairs(e.success) do
                local k = tostring(addr):match("([^/]+)$")
                if k then applied[k] = (k == "on") and on01(v) or v end
            end
        elseif type(e) == "table" and type(e.error) == "table" then
            local k = tostring(e.error.address or ""):match("/state/([^/]+)$")
                or tostring(e.error.address or ""):match("/action/([^/]+)$") or "light"
            failed[k] = M.error_text(tonumber(e.error.type), e.error.description)
        end
    end
    return applied, failed
end

-- One element of set_light's reply.
function M.set_entry(id, applied, failed)
    local e = { fixed = { id = id }, detail = applied or {} }
    if failed and next(failed) ~= nil then
        e.failed = failed
        local keys = {}
        for k in pairs(failed) do keys[#keys + 1] = k end
        table.sort(keys)
        e.error = "not applied: " .. table.concat(keys, ", ")
    end
    return e
end

function M.bridge_entry(b)
    local d = { ip = b.ip or "", linked = b.linked == true, swversion = b.swversion }
    if b.error then d.error = b.error end
    return { fixed = { id = b.id, mac = b.mac, name = b.name, modelid = b.modelid }, detail = d }
end

-- A new-lights answer: {"7":{"name":"Hue Lamp 7"},"lastscan":"active"|"none"|time}.
-- Returns active (bool), the bridge's light numbers found.
function M.new_lights(answer)
    if type(answer) ~= "table" then return false, {} end
    local found = {}
    for k, v in pairs(answer) do
        if k ~= "lastscan" and type(v) == "table" and tostring(k):match("^%d+$") then found[#found + 1] = tostring(k) end
    end
    table.sort(found, function(a, b) return (tonumber(a) or 0) < (tonumber(b) or 0) end)
    return answer.lastscan == "active", found
end

-- Bridge id from a MAC: the MAC with FFFE in the middle, upper case.
function M.bridge_id(mac)
    local hex = tostring(mac or ""):gsub("[:%-]", ""):upper()
    if not hex:match("^%x+$") or #hex ~= 12 then return nil end
    return hex:sub(1, 6) .. "FFFE" .. hex:sub(7, 12)
end

-- A MAC in the form "aa:bb:cc:dd:ee:ff", or nil.
function M.norm_mac(mac)
    local hex = tostring(mac or ""):gsub("[:%-]", ""):lower()
    if not hex:match("^%x+$") or #hex ~= 12 then return nil end
    return (hex:gsub("(%x%x)", "%1:"):sub(1, 17))
end

function M.is_ipv4(s)
    if type(s) ~= "string" then return false end
    local a, b, c, d = s:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
    if not a then return false end
    for _, x in ipairs({ a, b, c, d }) do
        if #x > 3 or tonumber(x) > 255 then return false end
    end
    return true
end

-- What pairing sends: "hued#<router's host name>", within the API's limits
-- (20 characters of application, 19 of device) and characters.
function M.devicetype(hostname)
    local dev = tostring(hostname or ""):gsub("[^%w%-_ ]", ""):sub(1, 19)
    if dev == "" then dev = "router" end
    return "hued#" .. dev
end

return M
