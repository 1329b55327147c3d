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

local function int_in(lo, hi)
    return function(v)
        if type(v) ~= "number" or v ~= math.floor(v) or v < lo or v > hi then return nil end
        return v
    end
end

local ERROR_TEXT = {
    [1] = "the bridge no longer knows this router: press its link button and link it again",
    [3] = "unknown light",
    [7] = "invalid value",
    [201] = "device is off",
}

-- The description is the bridge's: kept short, and only when it is text.
function M.error_text(etype, description)
    if ERROR_TEXT[etype] then return ERROR_TEXT[etype] end
    local desc = M.utf8_cut(description, M.DESC_MAX) or ""
    return "bridge error " .. (int_in(0, 99999)(etype) or "?") .. ": " .. desc
end

local function on01(v)
    if v == true then return 1 elseif v == false then return 0 end
    return nil
end

-- ------------------------------------------------ what a bridge may send
--
-- Every value of a bridge's answer is checked here, where it enters, for
-- the type, range and length the API gives it: one hostile or broken bridge
-- must not be able to break the whole light list (the daemon refuses a text
-- over TEXT_MAX bytes, or nested deeper than its parser allows, and drops
-- its cache with it), the state file or the log.

M.NAME_MAX = 32              -- characters of a lamp's or a bridge's name (the API's limit)
M.TEXT_MAX = 143199          -- bytes of a text the daemon takes
M.LAMPS_PER_BRIDGE = 63      -- the API's limit on lamps per bridge
M.DESC_MAX = 80              -- bytes of a bridge's error description kept in a text

-- The light list's worst element, with every field at the longest its check
-- allows, as the daemon writes it when it serves the list (json-c's spaced
-- form: one blank after each "{", "[", ":" and ",", one before each "}" and
-- "]") with the "spaceId" it adds, budgeted at SPACE_ID_MAX characters:
--   fixed: id 16 digits (the largest exact integer of a Lua number has 16),
--          name 32 characters of 4 bytes (128), type and modelid 32 "/" each
--          written "\/" (64 each), bridge 16
--   detail: "isOnline":"online", on 1, bri 254, hue 65535, sat 254, ct 500,
--          xy [0.1234, 0.1234] (kept to 4 places), colormode "hs"
-- M.element_max() builds that element and measures it: 559 bytes. A list of
-- n takes 4 + 559 n + 2 (n - 1) bytes ("[ ", " ]" and ", " between two), at
-- most 143199 for n up to 255 (the unit tests hold LAMPS_TOTAL to this).
M.SPACE_ID_MAX = 36
M.LAMPS_TOTAL = 255

-- Where no value is left, a member is left out (cjson cannot write NaN or
-- the infinities: int_in and unit never let them through).
local function unit(v)
    return type(v) == "number" and v >= 0 and v <= 1 and math.floor(v * 10000 + 0.5) / 10000 or nil
end

-- The first max characters of s and whether it was longer; nil when s is
-- not UTF-8. Control characters become blanks (names end up in log lines).
function M.utf8_cut(s, max)
    if type(s) ~= "string" then return nil end
    if #s <= max and not s:find("[%c\128-\255]") then return s, false end
    local i, n, len = 1, 0, #s
    while i <= len and n < max do
        local c = s:byte(i)
        local extra, lo, hi = 0, 0x80, 0xBF
        if c < 0x80 then extra = 0
        elseif c >= 0xC2 and c <= 0xDF then extra = 1
        elseif c >= 0xE0 and c <= 0xEF then
            extra = 2
            if c == 0xE0 then lo = 0xA0 elseif c == 0xED then hi = 0x9F end
        elseif c >= 0xF0 and c <= 0xF4 then
            extra = 3
            if c == 0xF0 then lo = 0x90 elseif c == 0xF4 then hi = 0x8F end
        else return nil end
        for k = 1, extra do
            local d = s:byte(i + k)
            if not d or d < (k == 1 and lo or 0x80) or d > (k == 1 and hi or 0xBF) then return nil end
        end
        i, n = i + 1 + extra, n + 1
    end
    return (s:sub(1, i - 1):gsub("%c", " ")), i <= len
end

-- A short printable text of the API (type, modelid, swversion, uniqueid):
-- 1 to max characters, all of class, or nil.
local function token(v, max, class)
    if type(v) ~= "string" or #v == 0 or #v > max or v:find("[^" .. class .. "]") then return nil end
    return v
end
-- Printable ASCII without '"' and '\'.
function M.api_text(v)
    if type(v) ~= "string" or #v == 0 or #v > 32 or v:find('[%z\1-\31"\\\127-\255]') then return nil end
    return v
end
local function uniqueid(v) return token(v, 40, "%x:%-") end

-- The state members the list carries, each as the API ranges it.
local STATE = {
    bri = int_in(1, 254), hue = int_in(0, 65535), sat = int_in(0, 254), ct = int_in(153, 500),
}
local COLORMODE = { hs = true, xy = true, ct = true }

-- One lamp of GET /lights, checked: a table {num, name, type, modelid,
-- uniqueid, state} holding only what passed, or nil when the lamp cannot be
-- listed; notes gets a reason for everything left out.
function M.checked_lamp(num, hl, notes)
    local function note(what) notes[#notes + 1] = "lamp " .. num .. ": " .. what end
    if type(hl) ~= "table" then note("not an object, left out"); return nil end
    local name, longer = M.utf8_cut(hl.name, M.NAME_MAX)
    if not name then note("name is not text, left out"); return nil end
    if longer then note("name longer than " .. M.NAME_MAX .. " characters, cut") end
    local lamp = { num = num, name = name }
    for _, k in ipairs({ "type", "modelid" }) do
        lamp[k] = M.api_text(hl[k])
        if hl[k] ~= nil and not lamp[k] then note(k .. " of a wrong form, left out") end
    end
    if hl.uniqueid ~= nil and hl.uniqueid ~= "" then
        lamp.uniqueid = uniqueid(hl.uniqueid)
        if not lamp.uniqueid then note("uniqueid of a wrong form, left out") end
    end
    local st = type(hl.state) == "table" and hl.state or {}
    local s = { on = on01(st.on), reachable = st.reachable ~= false }
    for k, conv in pairs(STATE) do
        s[k] = conv(st[k])
        if st[k] ~= nil and s[k] == nil then note(k .. " out of range, left out") end
    end
    if COLORMODE[st.colormode] then s.colormode = st.colormode end
    if st.xy ~= nil then
        local xy = st.xy
        if type(xy) == "table" and #xy == 2 and unit(xy[1]) and unit(xy[2]) then
            s.xy = { unit(xy[1]), unit(xy[2]) }
        else
            note("xy out of range, left out")
        end
    end
    lamp.state = s
    return lamp
end

-- A GET /lights answer: the lamps that passed, in the bridge's order of
-- numbers, at most LAMPS_PER_BRIDGE; or nil and why when the answer as a
-- whole is not the API's object of lamps (then the bridge's lamps are
-- offline, and only its lamps). notes gets a reason per lamp left out.
function M.checked_lights(answer, notes)
    if type(answer) ~= "table" then return nil, "lights not an object" end
    -- cjson gives an object's members string keys and an array's numbers.
    local nums = {}
    for k in pairs(answer) do
        if type(k) ~= "string" then return nil, "lights answered as an array" end
        if k:match("^[1-9]%d?%d?%d?%d?$") then
            nums[#nums + 1] = k
        else
            notes[#notes + 1] = "lamp number of a wrong form, left out"
        end
    end
    table.sort(nums, function(x, y) return tonumber(x) < tonumber(y) end)
    local lamps = {}
    for i, num in ipairs(nums) do
        if #lamps == M.LAMPS_PER_BRIDGE then
            notes[#notes + 1] = (#nums - i + 1) .. " lamps beyond the API's " .. M.LAMPS_PER_BRIDGE ..
                ", from lamp " .. num .. " on: left out"
            break
        end
        lamps[#lamps + 1] = M.checked_lamp(num, answer[num], notes)
    end
    return lamps
end

-- How many of each bridge's entries the list takes so that it never holds
-- more than total: each bridge its own when all fit, else an equal share,
-- what a bridge leaves of its share going to the others. counts: one number
-- per bridge, in order; returns the numbers taken, in the same order.
function M.shares(counts, total)
    local order = {}
    for i = 1, #counts do order[i] = i end
    table.sort(order, function(a, b)
        if counts[a] ~= counts[b] then return counts[a] < counts[b] end
        return a < b
    end)
    local out, left = {}, total
    for k, i in ipairs(order) do
        local share = math.floor(left / (#order - k + 1))
        out[i] = math.min(counts[i], share)
        left = left - out[i]
    end
    return out
end

-- One light (checked by checked_lamp) as the daemon's element.
function M.light_entry(id, bridge_id, lamp)
    local st = lamp.state or {}
    local fixed = { id = id, name = lamp.name, type = lamp.type, modelid = lamp.modelid, bridge = bridge_id }
    if st.reachable == false then
        -- A bridge knows nothing current about a lamp it cannot reach.
        return { fixed = fixed, detail = { isOnline = "offline" } }
    end
    local d = { isOnline = "online", on = st.on, colormode = st.colormode }
    for _, k in ipairs({ "bri", "hue", "sat", "ct" }) do d[k] = st[k] end
    if st.xy then d.xy = { st.xy[1], st.xy[2] } end
    return { fixed = fixed, detail = d }
end

-- The longest element the checks above let through, as the daemon serves
-- it (spaced, with a spaceId): what LAMPS_TOTAL is computed from.
function M.element_max()
    local e = M.light_entry(string.rep("9", 16), string.rep("F", 16), {
        name = string.rep("\240\159\146\161", M.NAME_MAX), type = string.rep("/", 32), modelid = string.rep("/", 32),
        state = { on = true, reachable = true, bri = 254, hue = 65535, sat = 254, ct = 500,
                  xy = { 0.1234, 0.1234 }, colormode = "hs" } })
    e.detail.spaceId = string.rep("x", M.SPACE_ID_MAX)
    local text = cjson.encode(e)
    -- Outside strings (none of these characters is in one here but "/"
    -- escaped and the name's bytes), each structural character gains a blank.
    local _, structural = text:gsub('"[^"]*"', ""):gsub("[%[%]{}:,]", "")
    return #text + structural
end

-- A light known from the id map whose bridge did not answer.
function M.offline_entry(rec)
    return { fixed = { id = rec.id, name = rec.name, type = rec.type, modelid = rec.modelid, bridge = rec.bridge },
             detail = { isOnline = "offline" } }
end

function M.light_fixed(rec)
    return { id = rec.id, name = rec.name, type = rec.type, modelid = rec.modelid, bridge = rec.bridge }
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
    -- Only members that can be set, with values of their range, come back:
    -- the rest of what a bridge writes here is not repeated.
    local n = 0
    for _, e in ipairs(answer) do
        n = n + 1
        if n > 64 then break end
        if type(e) == "table" and type(e.success) == "table" then
            for addr, v in pairs(e.success) do
                local k = type(addr) == "string" and addr:match("/([%a_]+)$")
                local value = k and SETTABLE[k] and SETTABLE[k](v)
                if value ~= nil then applied[k] = (k == "on") and on01(value) or value end
            end
        elseif type(e) == "table" and type(e.error) == "table" then
            local addr = type(e.error.address) == "string" and e.error.address or ""
            local k = addr:match("/state/([%a_]+)$") or addr:match("/action/([%a_]+)$")
            if not (k and SETTABLE[k]) then k = "light" end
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

-- A bridge's name, model and software version from its /api/config, as
-- checked as a lamp's: nil where a value is not of the API's form.
function M.bridge_texts(name, modelid, swversion)
    return (M.utf8_cut(name, M.NAME_MAX)), M.api_text(modelid), token(swversion, 32, "%w._%-")
end

function M.bridge_entry(b)
    local name, modelid, swversion = M.bridge_texts(b.name, b.modelid, b.swversion)
    local d = { ip = b.ip or "", linked = b.linked == true, swversion = swversion }
    if b.error then d.error = b.error end
    return { fixed = { id = b.id, mac = b.mac, name = name, modelid = modelid }, detail = d }
end

-- A new-lights answer: {"7":{"name":"Hue Lamp 7"},"lastscan":"active"|"none"|time}.
-- Returns active (bool), the bridge's light numbers found.
function M.new_lights(answer)
    if type(answer) ~= "table" then return false, {} end
    local found = {}
    for k, v in pairs(answer) do
        if type(k) == "string" and type(v) == "table" and k:match("^[1-9]%d?%d?%d?%d?$") then found[#found + 1] = k end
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

-- The keys a bridge hands out at pairing: a username of 40 characters of
-- letters, digits, "-" and "_", a client key of 32 hex digits. Nothing else
-- is stored or used: a key goes into request paths and uci's quoting, and
-- the filter that keeps keys out of every text replaces each occurrence of
-- it, so a key of one ordinary character would garble every text.
function M.is_username(s)
    return type(s) == "string" and #s == 40 and not s:find("[^%w%-_]")
end

function M.is_clientkey(s)
    return type(s) == "string" and #s == 32 and not s:find("[^%x]")
end

-- text with every occurrence of a stored key replaced by "<key>". Only keys
-- of the bridges' form are looked for: anything shorter could be ordinary
-- characters of every text.
function M.scrub(text, secrets)
    for _, k in ipairs(secrets) do
        if M.is_username(k) or M.is_clientkey(k) then
            local i = text:find(k, 1, true)
            while i do
                text = text:sub(1, i - 1) .. "<key>" .. text:sub(i + #k)
                i = text:find(k, 1, true)
            end
        end
    end
    return text
end

-- What pairing sends: "hued#<router's host name>", within the API's limits
-- (20 characters of application, 19 of device) and characters.
function M.devicetype(hostname)
    local dev = tostring(hostname or ""):gsub("[^%w%-_ ]", ""):sub(1, 19)
    if dev == "" then dev = "router" end
    return "hued#" .. dev
end

return M
