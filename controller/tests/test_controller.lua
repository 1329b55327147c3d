-- Unit tests of the controller's own modules, fed the bridges' real JSON
-- shapes: the mapping, the light id map, the address candidates and the uci
-- stand-in. Run: lua5.1 controller/tests/test_controller.lua (from the
-- repository's root, or with LUA_PATH naming controller/lua and platform/lua-uci).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. here .. "/../lua/?.lua;" .. here .. "/../../platform/lua-uci/?.lua;" .. package.path

local cjson = require "cjson"
local map = require "hued.map"
local lights = require "hued.lights"
local store = require "hued.store"
local bridge = require "hued.bridge"
-- The module's own calls here say nothing of bridges down and back (see the
-- end, where that is tested).
require("hued.reach").say = function() end
local uci = require "uci"

local check = require("check").check

local function same(a, b)
    if type(a) ~= type(b) then return false end
    if type(a) ~= "table" then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
end

local function show(v) return type(v) == "table" and map.encode(v) or tostring(v) end

local tmp = os.tmpname()
os.remove(tmp)
os.execute("mkdir -p '" .. tmp .. "'")
-- Nothing of this run in the host's /var/run or /etc, even with a fault in the module.
store.use_rundir(tmp .. "/run")
store.paths.state, store.paths.confdir = tmp .. "/no-state.json", tmp .. "/no-config"
store.paths.lease, store.paths.dhcp = tmp .. "/no-lease", { tmp .. "/no-dhcp" }
local function write(path, text)
    local f = assert(io.open(path, "w")); f:write(text); f:close()
end

-- ------------------------------------------------ the API's shapes, mapped

-- GET /api/<user>/lights of a bridge: colour, dimmable, a plug, an unreachable lamp.
local LIGHTS = cjson.decode([[{
 "1":{"state":{"on":true,"bri":254,"hue":13861,"sat":254,"effect":"none","xy":[0.4077,0.5214],
      "ct":289,"alert":"none","colormode":"ct","mode":"homeautomation","reachable":true},
      "type":"Extended color light","name":"Gooseneck Lamp","modelid":"LCT014",
      "manufacturername":"Philips","productname":"Hue color lamp",
      "uniqueid":"00:17:88:01:02:4d:d2:6c-0b","swversion":"1.29.0_r21169"},
 "2":{"state":{"on":false,"bri":100,"alert":"none","mode":"homeautomation","reachable":true},
      "type":"Dimmable light","name":"Hall","modelid":"LWB010","uniqueid":"00:17:88:01:02:00:00:02-0b"},
 "3":{"state":{"on":true,"alert":"none","mode":"homeautomation","reachable":true},
      "type":"On/Off plug-in unit","name":"Plug","modelid":"LOM001","uniqueid":"00:17:88:01:02:00:00:03-0b"},
 "4":{"state":{"on":true,"bri":1,"hue":0,"sat":0,"xy":[0.3,0.3],"ct":153,"colormode":"xy","reachable":false},
      "type":"Extended color light","name":"Garden","modelid":"LCT015","uniqueid":"00:17:88:01:02:00:00:04-0b"}
}]])

-- Values a bridge should never send must not break the list's encoding.
LIGHTS["5"] = cjson.decode([[{"state":{"on":true,"bri":NaN,"hue":"x","ct":Infinity,"xy":[0.1],"colormode":7,
    "reachable":true},"type":"Color light","name":"Odd","modelid":"LLC010"}]])

for _, c in ipairs({
    { "5", { isOnline = "online", on = 1 } },
    { "1", { isOnline = "online", on = 1, bri = 254, hue = 13861, sat = 254, ct = 289, xy = { 0.4077, 0.5214 },
             colormode = "ct" } },
    { "2", { isOnline = "online", on = 0, bri = 100 } },
    { "3", { isOnline = "online", on = 1 } },
    { "4", { isOnline = "offline" } },
}) do
    local e = map.light_entry("7", "001788FFFE4DD26C", map.checked_lamp(c[1], LIGHTS[c[1]], {}))
    check("light_entry detail " .. c[1], same(e.detail, c[2]) and pcall(map.encode, e), show(e.detail))
    check("light_entry fixed " .. c[1], e.fixed.id == "7" and e.fixed.bridge == "001788FFFE4DD26C"
        and e.fixed.name == LIGHTS[c[1]].name and e.fixed.type == LIGHTS[c[1]].type
        and e.fixed.modelid == LIGHTS[c[1]].modelid, show(e.fixed))
end

-- The daemon's detail -> a state PUT body, and what is refused before sending.
for _, c in ipairs({
    { { on = 1, bri = 100 }, { on = true, bri = 100 }, {} },
    { { on = false, isOnline = "online", spaceId = "kitchen", colormode = "xy" }, { on = false }, {} },
    { { xy = { 0.3, 0.4 }, ct = 153, hue = 65535, sat = 0, transitiontime = 4 },
      { xy = { 0.3, 0.4 }, ct = 153, hue = 65535, sat = 0, transitiontime = 4 }, {} },
    { { bri = 0, ct = 501, hue = 1.5, on = "yes" }, nil,
      { bri = "invalid value", ct = "invalid value", hue = "invalid value", on = "invalid value" } },
    { { bri = 10, name = "x", alert = "blink" }, { bri = 10 }, { name = "not settable", alert = "invalid value" } },
    { { effect = "colorloop", alert = "lselect", xy = { 2, 0 } }, { effect = "colorloop", alert = "lselect" },
      { xy = "invalid value" } },
}) do
    local body, failed = map.state_body(c[1])
    check("state_body " .. show(c[1]), same(body, c[2]) and same(failed, c[3]), show(body) .. " " .. show(failed))
end

-- A state PUT's mixed answer.
local applied, failed = map.put_result(cjson.decode([[
[{"success":{"/lights/1/state/on":true}},
 {"success":{"/lights/1/state/ct":300}},
 {"error":{"type":201,"address":"/lights/1/state/bri","description":"parameter, bri, is not modifiable. Device is set to off."}},
 {"error":{"type":7,"address":"/lights/1/state/hue","description":"invalid value, 70000, for parameter, hue"}},
 {"error":{"type":901,"address":"/lights/1/state/sat","description":"Internal error, 404"}}]
]]))
check("put_result applied", same(applied, { on = 1, ct = 300 }), show(applied))
check("put_result failed", same(failed, { bri = "device is off", hue = "invalid value",
    sat = "bridge error 901: Internal error, 404" }), show(failed))
local _, f3 = map.put_result(cjson.decode(
    [[ [{"error":{"type":3,"address":"/lights/9","description":"resource, /lights/9, not available"}}] ]]))
check("put_result unknown light", same(f3, { light = "unknown light" }), show(f3))
local ga = map.put_result(cjson.decode([[ [{"success":{"/groups/0/action/on":false}}] ]]))
check("put_result group", same(ga, { on = 0 }), show(ga))

local e = map.set_entry("3", { on = 1 }, { bri = "device is off", hue = "invalid value" })
check("set_entry error lists the members", e.error == "not applied: bri, hue" and e.detail.on == 1, show(e))
check("set_entry clean", map.set_entry("3", { on = 1 }, {}).error == nil)

-- New lights: searching, found, never searched.
for _, c in ipairs({
    { [[{"lastscan":"active"}]], true, {} },
    { [[{"7":{"name":"Hue Lamp 7"},"10":{"name":"Hue Lamp 10"},"lastscan":"2019-07-13T09:58:20"}]], false, { "7", "10" } },
    { [[{"lastscan":"none"}]], false, {} },
}) do
    local active, found = map.new_lights(cjson.decode(c[1]))
    check("new_lights " .. c[1], active == c[2] and same(found, c[3]), show(found))
end

-- Errors by type, as the user reads them.
check("api_error 101", map.api_error(cjson.decode(
    [[ [{"error":{"type":101,"address":"","description":"link button not pressed"}}] ]])) == 101)
check("api_error none", map.api_error(cjson.decode([[ [{"success":{"username":"x"}}] ]])) == nil)
check("api_error object", map.api_error(cjson.decode([[ {"1":{}} ]])) == nil)
check("error_text revoked says to pair again", map.error_text(1):find("link it again", 1, true) ~= nil)

-- Ids, MACs, addresses, the pairing name.
for _, c in ipairs({
    { "00:17:88:66:4D:E3", "001788FFFE664DE3", "00:17:88:66:4d:e3" },
    { "ec-b5-fa-0a-1b-2c", "ECB5FAFFFE0A1B2C", "ec:b5:fa:0a:1b:2c" },
    { "00:17:88:66:4d", nil, nil },
    { "zz:17:88:66:4d:e3", nil, nil },
}) do
    check("bridge_id " .. c[1], map.bridge_id(c[1]) == c[2], tostring(map.bridge_id(c[1])))
    check("norm_mac " .. c[1], map.norm_mac(c[1]) == c[3], tostring(map.norm_mac(c[1])))
end
for _, c in ipairs({ { "192.168.1.10", true }, { "192.168.1.256", false }, { "1.2.3", false },
                     { "1.2.3.4; rm", false }, { "0001.2.3.4", false } }) do
    check("is_ipv4 " .. c[1], map.is_ipv4(c[1]) == c[2])
end
for _, c in ipairs({ { "OpenWrt", "hued#OpenWrt" }, { "", "hued#router" },
                     { "a-very-long-router-host-name", "hued#a-very-long-router-" },
                     { "x'; rm -rf /", "hued#x rm -rf " } }) do
    check("devicetype " .. c[1], map.devicetype(c[1]) == c[2], map.devicetype(c[1]))
end
for _, c in ipairs({
    { [[ [{"fixed":{"id":"1"}}] ]], true }, { "[]", true }, { [[ {"fixed":{"id":"1"}} ]], false },
    { [[ [{"fixed":{"id":1}}] ]], false }, { [[ [1] ]], false }, { "not json", false },
}) do
    check("request_list " .. c[1], (map.request_list(c[1]) ~= nil) == c[2])
end
check("empty list encodes as []", map.encode(map.arr({})) == "[]")

-- What a bridge sends, checked where it enters: each case one lamp of an
-- answer, what of it is listed (nil: left out) and the reason noted.
local DEEP = "1"
for _ = 1, 40 do DEEP = '{"a":' .. DEEP .. "}" end
for _, c in ipairs({
    { [[{"name":"Hall","type":"Dimmable light","modelid":"LWB010","state":{"on":true,"bri":254}}]],
      { name = "Hall", type = "Dimmable light", modelid = "LWB010" }, nil },
    { '{"name":' .. DEEP .. ',"state":{"on":true}}', nil, "name is not text" },
    { [[{"state":{"on":true}}]], nil, "name is not text" },
    { '{"name":"' .. string.rep("x", 100000) .. '"}', { name = string.rep("x", 32) }, "name longer than 32 characters, cut" },
    -- 32 characters of 4 bytes are 32 characters.
    { '{"name":"' .. string.rep("\240\159\146\161", 33) .. '"}', { name = string.rep("\240\159\146\161", 32) }, "cut" },
    { '{"name":"a\\u0000b\\nc"}', { name = "a b c" }, nil },
    { '{"name":"bad \255 utf8"}', nil, "name is not text" },
    { '{"name":"overlong \192\175"}', nil, "name is not text" },
    { [[{"name":"x","type":{"t":1},"modelid":"LCT\"015"}]], { name = "x" }, "type of a wrong form" },
    { '{"name":"x","modelid":"' .. string.rep("M", 33) .. '"}', { name = "x" }, "modelid of a wrong form" },
    { [[{"name":"x","uniqueid":"00:17:88:01:02:4d:d2:6c-0b"}]], { name = "x", uniqueid = "00:17:88:01:02:4d:d2:6c-0b" }, nil },
    { [[{"name":"x","uniqueid":"../../etc"}]], { name = "x" }, "uniqueid of a wrong form" },
    { [[{"name":"x","uniqueid":""}]], { name = "x" }, nil },
    { "7", nil, "not an object" },
}) do
    local notes = {}
    local lamp = map.checked_lamp("4", cjson.decode(c[1]), notes)
    local got = lamp and { name = lamp.name, type = lamp.type, modelid = lamp.modelid, uniqueid = lamp.uniqueid }
    local why = table.concat(notes, "; ")
    check("checked_lamp " .. c[1]:sub(1, 60), same(got, c[2]) and (c[3] == nil and why == "" or
        c[3] and why:find(c[3], 1, true) ~= nil), show(got) .. " / " .. why)
    check("checked_lamp note is short " .. c[1]:sub(1, 40), #why < 200, why)
end

-- The state's ranges: a member out of its range is left out, the lamp stays.
for _, c in ipairs({
    { { on = true, bri = 254, hue = 65535, sat = 254, ct = 500, xy = { 0, 1 } },
      { on = 1, bri = 254, hue = 65535, sat = 254, ct = 500, xy = { 0, 1 } }, 0 },
    { { on = true, bri = 1, hue = 0, sat = 0, ct = 153, xy = { 0.12344, 0.99996 } },
      { on = 1, bri = 1, hue = 0, sat = 0, ct = 153, xy = { 0.1234, 1 } }, 0 },
    { { on = "yes", bri = 0, hue = 65536, sat = 255, ct = 152, xy = { -0.1, 0.5 } }, {}, 5 },
    { { bri = 255, hue = -1, sat = 1.5, ct = 501, xy = { 0.5, 1.1 } }, {}, 5 },
    { { bri = { 1 }, xy = { 0.5 }, colormode = "rgb" }, {}, 2 },
}) do
    local notes = {}
    local lamp = map.checked_lamp("1", { name = "x", state = c[1] }, notes)
    local d = map.light_entry("1", "B", lamp).detail
    d.isOnline = nil
    check("state ranges " .. show(c[1]), same(d, c[2]) and #notes == c[3], show(d) .. " " .. table.concat(notes, "; "))
end

-- A whole answer: refused as such (the bridge's lamps go offline), or its
-- good lamps at most 63.
for _, c in ipairs({
    { '[{"name":"a"},{"name":"b"}]', nil, "array" },
    { '"lights"', nil, "not an object" },
    { '{"1":{"name":"a"},"x1":{"name":"b"},"007":{"name":"c"},"2":[1]}', 1, "lamp number of a wrong form" },
}) do
    local notes = {}
    local lamps, why = map.checked_lights(cjson.decode(c[1]), notes)
    check("checked_lights " .. c[1], (lamps and #lamps) == c[2] and
        ((why or table.concat(notes, "; ")):find(c[3], 1, true) ~= nil), tostring(why) .. table.concat(notes, "; "))
end
local many = {}
for n = 1, 5000 do many[tostring(n)] = { name = "L" .. n } end
local notes = {}
local lamps = map.checked_lights(many, notes)
check("checked_lights keeps the first 63 by number", #lamps == 63 and lamps[1].num == "1" and lamps[63].num == "63"
    and #notes == 1, #lamps .. " " .. table.concat(notes, "; "))

-- The light list's bound: the longest element the checks allow, as the
-- daemon serves it, times LAMPS_TOTAL fits the daemon's limit; one more does not.
local emax = map.element_max()
check("LAMPS_TOTAL fits the limit, as large as it can", 4 + map.LAMPS_TOTAL * (emax + 2) - 2 <= map.TEXT_MAX
    and 4 + (map.LAMPS_TOTAL + 1) * (emax + 2) - 2 > map.TEXT_MAX, emax)
-- The worst list as this module writes it, checked the same way.
local worst = {}
for i = 1, map.LAMPS_TOTAL do
    local lamp = map.checked_lamp("1", { name = string.rep("\240\159\146\161", 40), type = string.rep("/", 32),
        modelid = string.rep("/", 32), state = { on = true, bri = 254, hue = 65535, sat = 254, ct = 500,
        xy = { 0.12345678, 0.12345678 }, colormode = "hs" } }, {})
    worst[i] = map.light_entry(string.format("%d", 2 ^ 52 + i), string.rep("F", 16), lamp)
end
local wtext = map.encode(worst)
check("worst list fits", #wtext <= map.TEXT_MAX - map.LAMPS_TOTAL * (map.SPACE_ID_MAX + 14), #wtext)

for _, c in ipairs({
    { { 63, 63, 63, 63, 63 }, 255, { 51, 51, 51, 51, 51 } },
    { { 3, 63, 5000 }, 100, { 3, 48, 49 } },
    { { 2, 3 }, 255, { 2, 3 } },
    { { 63, 0, 63 }, 100, { 50, 0, 50 } },
}) do
    check("shares " .. show(c[1]), same(map.shares(c[1], c[2]), c[3]), show(map.shares(c[1], c[2])))
end

-- Keys: only the bridges' form is stored, used and filtered.
for _, c in ipairs({
    { string.rep("a", 40), true }, { "kz9ySbvpRTfSJk1ALD-Y9pY1fbpLi2WXAM1D9x_u", true },
    { '"', false }, { "i", false }, { "on", false }, { string.rep("a", 39), false },
    { string.rep("a", 39) .. '"', false }, { string.rep("a", 38) .. "\n\n", false }, { 7, false },
}) do
    check("is_username " .. show(c[1]), map.is_username(c[1]) == c[2])
end
check("is_clientkey", map.is_clientkey(string.rep("0f", 16)) and not map.is_clientkey(string.rep("g", 32))
    and not map.is_clientkey(string.rep("0", 31)))

-- Texts of a bridge's own that reach a reply: kept short.
check("error_text keeps a description short", #map.error_text(901, string.rep("d", 100000)) < 120)
check("error_text of an odd type", map.error_text({}, {}) == "bridge error ?: ")
local pa, pf = map.put_result(cjson.decode('[{"success":{"/lights/1/state/bri":{"deep":[1]}}},' ..
    '{"success":{"/lights/1/state/' .. string.rep("z", 1000) .. '":1}},{"success":{"/lights/1/state/bri":99}},' ..
    '{"error":{"type":7,"address":"' .. string.rep("q", 1000) .. '","description":"x"}}]'))
check("put_result keeps only members that can be set, in range", same(pa, { bri = 99 }) and same(pf, { light = "invalid value" }),
    show(pa) .. show(pf))
local bn, bm, bs = map.bridge_texts(string.rep("n", 100), { 1 }, "1.2.3_r4")
check("bridge_texts", bn == string.rep("n", 32) and bm == nil and bs == "1.2.3_r4")

-- ------------------------------------------------ the light id map

local function lamp(num, uid, name)
    return map.checked_lamp(num, { name = name or ("Lamp " .. num), uniqueid = uid }, {})
end
local T0 = 1700000000
local st = { lights = {}, next_id = 1 }
lights.prune(st, T0)
local U1, U2, U3 = "00:17:88:01:02:4d:d2:6c-0b", "00:17:88:01:02:00:00:02-0b", "00:17:88:01:02:00:00:03-0b"
local r = lights.bind_all(st, "B100000000000001", { lamp("1", U1), lamp("2", U2) }, T0)
local r3 = lights.bind_all(st, "B200000000000002", { lamp("1", "00:17:88:01:09:09:09:09-0b") }, T0)
check("ids are new and unique across bridges", r[1].id == "1" and r[2].id == "2" and r3[1].id == "3")
-- The bridge renumbers lamp 1 (deleted and found again): same lamp, same id, new number.
r = lights.bind_all(st, "B100000000000001", { lamp("2", U2), lamp("5", U1) }, T0)
check("renumbered lamp keeps its id", r[2].id == "1" and r[2].num == "5" and r[1].id == "2")
-- The same lamp behind another bridge is another light.
check("bridge is part of the key", lights.bind_all(st, "B300000000000003", { lamp("1", U1) }, T0)[1].id == "4")
-- A lamp without a unique id is known by its number.
local plain = lights.bind_all(st, "B100000000000001", { lamp("2", U2), lamp("5", U1), lamp("9") }, T0)[3]
check("no unique id: by number", lights.bind_all(st, "B100000000000001",
    { lamp("2", U2), lamp("5", U1), lamp("9") }, T0)[3].id == plain.id)
-- Through the state file as JSON: the map survives the encode.
local st2 = cjson.decode(cjson.encode(st))
lights.prune(st2, T0)
check("map survives the file", lights.bind_all(st2, "B100000000000001", { lamp("2", U2) }, T0)[1].id == "2"
    and st2.next_id == 6)
check("find", lights.find(st, "3").bridge == "B200000000000002" and lights.find(st, "99") == nil
    and lights.find(st, 3) == nil)
local ofb = lights.of_bridge(st, "B100000000000001")
check("of_bridge in id order", #ofb == 3 and ofb[1].id == "1" and ofb[2].id == "2" and ofb[3].id == "5")

-- Two lamps with one uniqueid: two ids, the same ones at every answer.
local dst = { lights = {}, next_id = 1 }
lights.prune(dst, T0)
local d1 = lights.bind_all(dst, "B100000000000001", { lamp("1", U1), lamp("2", U1), lamp("3", U3) }, T0)
local d2 = lights.bind_all(dst, "B100000000000001", { lamp("1", U1), lamp("2", U1), lamp("3", U3) }, T0 + 10)
check("one uniqueid, two lamps: two ids, stable", d1[1].id == "1" and d1[2].id == "2" and d1[3].id == "3"
    and d2[1].id == "1" and d2[2].id == "2" and d2[3].id == "3", show({ d1[2].id, d2[2].id }))

-- An id is never handed to another lamp: not at the left lamp's number, not
-- after its entry was forgotten, not from a file whose next_id is behind.
for _, c in ipairs({
    { "a new lamp at a left lamp's number", function(s)
        lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2), lamp("3", U3) }, T0)
        lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2) }, T0 + 10)
        return lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2),
            lamp("3", "00:17:88:01:02:00:00:33-0b") }, T0 + 20)[3].id
    end },
    { "a new lamp after the left lamp was forgotten", function(s)
        lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2), lamp("3", U3) }, T0)
        lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2) }, T0 + 10)
        local t = T0 + lights.FORGET + 20
        s = cjson.decode(cjson.encode(s))
        lights.prune(s, t)
        if lights.find(s, "3") then return "not forgotten" end
        return lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2),
            lamp("3", "00:17:88:01:02:00:00:33-0b") }, t)[3].id
    end },
    { "a file whose next_id is behind its ids", function(s)
        lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2), lamp("3", U3) }, T0)
        s.next_id = 2
        lights.prune(s, T0)
        return lights.bind_all(s, "B100000000000001", { lamp("1", U1), lamp("2", U2), lamp("3", U3),
            lamp("4", "00:17:88:01:02:00:00:33-0b") }, T0)[4].id
    end },
}) do
    local s = { lights = {}, next_id = 1 }
    lights.prune(s, T0)
    local id = c[2](s)
    check("no id given twice: " .. c[1], id == "4", tostring(id))
end

-- A bridge that names its lamps anew at every answer: the map stays within
-- its bound, the file stops changing once the day's new ids are spent, and
-- the other bridge's lamps are untouched.
local cst = { lights = {}, next_id = 1 }
lights.prune(cst, T0)
lights.bind_all(cst, "C000000000000001", { lamp("1", U1), lamp("2", U2) }, T0)
local sizes, texts = {}, {}
for k = 1, 20 do
    local batch = {}
    for n = 1, 63 do batch[n] = lamp(tostring(n), string.format("00:17:88:01:%02x:00:00:%02x-0b", k % 256, n)) end
    local _, left = lights.bind_all(cst, "C000000000000002", batch, T0 + k)
    lights.prune(cst, T0 + k)
    texts[k] = cjson.encode(cst)
    sizes[k] = #texts[k]
    if k == 3 then check("churn: new lamps left out once the day's ids are spent", #left == 63, #left) end
end
check("churn: the map stays within its bound", #lights.of_bridge(cst, "C000000000000002") <= lights.PER_BRIDGE
    and sizes[20] < 40000, sizes[20])
check("churn: the file stops changing", texts[20] == texts[5])
check("churn: the honest bridge's lamps keep their ids", lights.of_bridge(cst, "C000000000000001")[1].id == "1"
    and lights.of_bridge(cst, "C000000000000001")[2].id == "2")

-- A map loaded bigger than its bounds, or with entries of another form, is
-- cut down on load; lookups are by index, not by walking the map.
local big = { lights = {}, next_id = 1 }
for n = 1, 100000 do
    big.lights["D00000000000000" .. (n % 4) .. "/u" .. n] =
        { id = tostring(n), bridge = "D00000000000000" .. (n % 4), num = tostring(n % 60 + 1), gone = T0 - n }
end
big.lights["x"] = { id = "1", bridge = "D000000000000001", num = "1" }     -- an id given twice
big.lights["y"] = { id = "abc", bridge = "D000000000000001", num = "1" }
big.lights["z"] = { id = "100001", bridge = "D000000000000001", num = "1; rm" }
big.lights["w"] = { id = "100002", bridge = "D000000000000001", num = "2", name = string.rep("n", 5000) }
big = cjson.decode(cjson.encode(big))
local t0 = os.clock()
lights.prune(big, T0)
local n = 0
for _ in pairs(big.lights) do n = n + 1 end
check("load cuts the map to its bounds", n <= 4 * lights.PER_BRIDGE and big.next_id == 100003, n .. " " .. big.next_id)
check("load drops entries of another form", big.lights.y == nil and big.lights.z == nil)
check("load keeps names short", big.lights.w == nil or #big.lights.w.name <= 32)
for k = 1, 3000 do lights.find(big, tostring(200000 + k)) end
check("prune and 3000 lookups are quick", os.clock() - t0 < 5, os.clock() - t0)

-- ------------------------------------------------ where a bridge may be

store.paths.dhcp = { tmp .. "/udhcpd.leases", tmp .. "/dhcp.leases" }
store.paths.lease = tmp .. "/huebridge.lease"
write(store.paths.dhcp[1], "1700000000 00:17:88:aa:bb:01 192.168.1.20 hue\n" ..
    "1700000000 00:17:88:aa:bb:02 192.168.1.30 other\n")
write(store.paths.dhcp[2], " \t1700000000  00-17-88-AA-BB-01\t192.168.1.21 hue *\n")  -- blanks as the daemon takes them
write(store.paths.lease, "192.168.1.20\n192.168.1.40\nnot-an-address\n")
store.paths.arp = tmp .. "/arp"
write(store.paths.arp, "IP address       HW type     Flags       HW address            Mask     Device\n" ..
    "192.168.1.50     0x1         0x2         00:17:88:aa:bb:01     *        br-lan\n" ..
    "192.168.1.51     0x1         0x0         00:17:88:aa:bb:01     *        br-lan\n" ..
    "192.168.1.52     0x1         0x2         00:17:88:aa:bb:02     *        br-lan\n")
local cand = bridge.candidates({ mac = "00:17:88:aa:bb:01", ip = "192.168.1.9" })
check("candidates: DHCP by MAC, neighbours by MAC, last, lease file", same(cand,
    { "192.168.1.20", "192.168.1.21", "192.168.1.50", "192.168.1.9", "192.168.1.40" }), show(cand))
check("mac_at: complete entries only", bridge.mac_at({ mac = "00:17:88:aa:bb:01" }, "192.168.1.50")
    and not bridge.mac_at({ mac = "00:17:88:aa:bb:01" }, "192.168.1.51")
    and not bridge.mac_at({ mac = "00:17:88:aa:bb:01" }, "192.168.1.52"))
check("mac_of_id", bridge.mac_of_id("001788FFFE664DE3") == "00:17:88:66:4d:e3"
    and bridge.mac_of_id("001788FFFF664DE3") == nil, tostring(bridge.mac_of_id("001788FFFE664DE3")))
os.remove(store.paths.dhcp[1]); os.remove(store.paths.dhcp[2]); os.remove(store.paths.lease); os.remove(store.paths.arp)
check("candidates: no files, the last address", same(bridge.candidates({ mac = "00:17:88:aa:bb:01", ip = "10.0.0.2" }),
    { "10.0.0.2" }))

-- ------------------------------------------------ who answers at an address

-- A LAN of stub hosts behind hued.http.request: each host has a MAC in the
-- neighbour table and answers HTTPS (a certificate: cn, fp, vouched), plain
-- HTTP, or neither; its answers come from serve(method, path). Only what
-- passed the module's checks reaches serve, so `got` lists what each host
-- really received.
do
    local http = require "hued.http"
    local real_request, real_now, real_sleep = http.request, http.now, http.sleep
    local dir = tmp .. "/id"
    os.execute("mkdir -p '" .. dir .. "/config'")
    local saved = {}
    for k, v in pairs(store.paths) do saved[k] = v end
    store.paths.confdir, store.paths.state, store.paths.down = dir .. "/config", dir .. "/st.json", dir .. "/down.json"
    store.paths.scan, store.paths.lease, store.paths.dhcp = dir .. "/scan.json", dir .. "/lease", { dir .. "/dhcp" }
    store.paths.arp, store.paths.hostname = dir .. "/arp", dir .. "/hostname"

    local A, MAC_A = "001788FFFE664DE3", "00:17:88:66:4d:e3"
    local net, got, clock = {}, {}, 1000
    http.now = function() return clock end
    http.sleep = function(s) clock = clock + s end
    local function lan(hosts)
        net, got = hosts, {}
        local t = "IP address       HW type     Flags       HW address            Mask     Device\n"
        for ip, h in pairs(hosts) do
            got[ip] = {}
            if h.mac then t = t .. ip .. "  0x1  0x2  " .. h.mac .. "  *  br-lan\n" end
        end
        write(store.paths.arp, t)
    end
    local function lan_request(o)
        local h, info = net[o.host], {}
        -- A host that never answers costs the connect's bound (or what is left).
        if not h or h.hang then
            clock = math.min(o.deadline, clock + http.CONNECT)
            info.timed_out = true
            return nil, "timeout", info
        end
        if o.tls then
            if not h.tls then info.connect_error = "connection refused"; return nil, "connection refused", info end
            info.fingerprint, info.cn, info.vouched = h.tls.fp, h.tls.cn, h.tls.vouched
            local ok, why = o.check(h.tls.cn, h.tls.fp, h.tls.vouched)
            if not ok then info.refused = why; return nil, "identity: " .. why, info end
            info.proved = true
        else
            if not h.http then info.connect_error = "connection refused"; return nil, "connection refused", info end
            if o.check then
                local ok, why = o.check()
                if not ok then return nil, "identity: " .. why, info end
            end
        end
        table.insert(got[o.host], (o.tls and "https " or "http ") .. o.method .. " " .. o.path)
        local code, body = h.serve(o.method, o.path)
        return code, body, info
    end
    http.request = lan_request
    local function bridge_at(id, extra)
        return function(method, path)
            if path == "/api/config" then return 200, cjson.encode({ bridgeid = id, name = "Hue", modelid = "BSB002" }) end
            if method == "POST" and path == "/api" then
                if extra and extra.not_pressed then return 200, '[{"error":{"type":101,"address":"","description":"link button not pressed"}}]' end
                return 200, '[{"success":{"username":"NEWKEY0123456789abcdefNEWKEY0123456789ab"}}]'
            end
            if extra and extra.status then return extra.status, "" end
            return 200, '{"1":{"state":{"on":true},"name":"L","uniqueid":"00:17:88:01:00:00:00:01-0b"}}'
        end
    end
    local function setup(rec, leases, lease_file)
        write(store.paths.confdir .. "/philips_hue", "config bridge 'hall'\n\toption mac '" .. MAC_A ..
            "'\n\toption linkKey 'SECRETKEY" .. string.rep("0", 31) .. "'\n")
        write(store.paths.state, cjson.encode({ bridges = { [A] = rec }, lights = {}, next_id = 1 }))
        write(store.paths.dhcp[1], leases or "")
        write(store.paths.lease, lease_file or "")
        os.remove(store.paths.down)
    end
    local function keyed_to(ip)
        for _, r in ipairs(got[ip] or {}) do if r:find("SECRETKEY", 1, true) then return true end end
        return false
    end
    local function state() return cjson.decode(store.read(store.paths.state)).bridges[A] or {} end
    local SELF1 = { cn = A:lower(), fp = "f1", vouched = false }
    local SELF2 = { cn = A:lower(), fp = "f2", vouched = false }
    local CA2 = { cn = A:lower(), fp = "c2", vouched = true }
    local ctl = require "luci.model.hueCtrl"
    local LA = [[ [{"fixed":{"id":"001788FFFE664DE3"}}] ]]
    local function refresh() return ctl.getlist_light("{}") end

    -- Each row: the bridge as recorded, the LAN, what must (not) hold after a refresh.
    for _, c in ipairs({
        { "a certificate whose CN is another bridge's gets no key",
          { mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "f1" },
          { ["10.0.0.5"] = { mac = MAC_A, tls = { cn = "ecb5fafffe0a1b2c", fp = "f1" }, serve = bridge_at(A) } },
          function() return not keyed_to("10.0.0.5") end },
        { "a pinned self-signed certificate is trusted",
          { mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "f1" },
          { ["10.0.0.5"] = { mac = "02:00:00:00:00:01", tls = SELF1, serve = bridge_at(A) } },
          function() return keyed_to("10.0.0.5") end },
        { "a changed self-signed certificate is refused, with what to do",
          { mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "f1" },
          { ["10.0.0.5"] = { mac = MAC_A, tls = SELF2, serve = bridge_at(A) } },
          function(text) return not keyed_to("10.0.0.5") and state().pin == "f1" and text:find("unlink", 1, true) end },
        { "a certificate the roots vouch for replaces the pin",
          { mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "f1" },
          { ["10.0.0.5"] = { mac = "02:00:00:00:00:01", tls = CA2, serve = bridge_at(A) } },
          function() return keyed_to("10.0.0.5") and state().pin == "c2" end },
        { "first use: a self-signed certificate at an address without the bridge's MAC is not pinned",
          { mac = MAC_A, ip = "10.0.0.6" },
          { ["10.0.0.6"] = { mac = "02:00:00:00:00:01", tls = SELF1, serve = bridge_at(A) } },
          function() return not keyed_to("10.0.0.6") and state().pin == nil end },
        { "first use: a self-signed certificate with the bridge's MAC is pinned",
          { mac = MAC_A, ip = "10.0.0.6" },
          { ["10.0.0.6"] = { mac = MAC_A, tls = SELF1, serve = bridge_at(A) } },
          function() return keyed_to("10.0.0.6") and state().pin == "f1" and state().scheme == "https" end },
        { "plain HTTP: no key to a host that copies /api/config without the bridge's MAC",
          { mac = MAC_A, ip = "10.0.0.7", scheme = "http" },
          { ["10.0.0.7"] = { mac = "02:00:00:00:00:01", http = true, serve = bridge_at(A) } },
          function() return not keyed_to("10.0.0.7") end },
        { "plain HTTP: no key where /api/config names another bridge",
          { mac = MAC_A, ip = "10.0.0.7", scheme = "http" },
          { ["10.0.0.7"] = { mac = MAC_A, http = true, serve = bridge_at("ECB5FAFFFE0A1B2C") } },
          function() return not keyed_to("10.0.0.7") end },
        { "plain HTTP: the key goes to the bridge that names itself at its MAC",
          { mac = MAC_A, ip = "10.0.0.7", scheme = "http" },
          { ["10.0.0.7"] = { mac = MAC_A, http = true, serve = bridge_at(A) } },
          function() return keyed_to("10.0.0.7") end },
        { "a bridge that spoke HTTPS is never spoken to in plain HTTP",
          { mac = MAC_A, ip = "10.0.0.8", scheme = "https", pin = "f1" },
          { ["10.0.0.8"] = { mac = MAC_A, http = true, serve = bridge_at(A) } },
          function() return not keyed_to("10.0.0.8") and #got["10.0.0.8"] == 0 end },
        { "a pinned bridge never met on HTTP is never spoken to in plain HTTP",
          { mac = MAC_A, ip = "10.0.0.8", pin = "f1" },
          { ["10.0.0.8"] = { mac = MAC_A, http = true, serve = bridge_at(A) } },
          function() return #got["10.0.0.8"] == 0 end },
    }) do
        setup(c[2])
        lan(c[3])
        local _, text = refresh()
        local ctx_text = select(2, ctl.getlist_bridge("{}"))
        check("identity: " .. c[1], c[4](ctx_text or ""), (ctx_text or "") .. " " .. show(got) .. " " .. show(state()))
    end

    -- The address that proved to be the bridge is the answer: its own 500,
    -- not a stale address's timeout, and the bridge is not put down.
    setup({ mac = MAC_A, scheme = "https", pin = "f1" }, "0 " .. MAC_A .. " 10.0.0.5 hue\n", "10.0.0.9\n")
    lan({ ["10.0.0.5"] = { mac = MAC_A, tls = SELF1, serve = bridge_at(A, { status = 500 }) },
          ["10.0.0.9"] = { hang = true } })
    local ctx = bridge.context()
    local v, why = bridge.keyed(ctx, ctx.bridges[A], "GET", "/lights")
    check("the proven address's own error", v == nil and why == "bridge answered status 500", tostring(why))
    check("a bridge that answered is not down", ctx.down[A] == nil, show(ctx.down))
    -- A timeout at one address counts even when a later one refused.
    setup({ mac = MAC_A, scheme = "https", pin = "f1" }, "0 " .. MAC_A .. " 10.0.0.9 hue\n", "10.0.0.5\n")
    lan({ ["10.0.0.9"] = { hang = true }, ["10.0.0.5"] = { mac = "02:00:00:00:00:01" } })
    ctx = bridge.context()
    bridge.keyed(ctx, ctx.bridges[A], "GET", "/lights")
    check("a timeout at any address puts the bridge down", type(ctx.down[A]) == "number", show(ctx.down))
    bridge.save(ctx)
    ctx = bridge.context()
    local _, why2 = bridge.call(ctx, ctx.bridges[A], "GET", "/api/config")
    check("a bridge down is skipped by later calls", why2 and why2:find("a moment ago", 1, true), tostring(why2))

    -- One hanging bridge takes only its share of the call: three hang, all three are asked.
    local B2, C2 = "ECB5FAFFFE0A1B2C", "C42996FFFE112233"
    write(store.paths.confdir .. "/philips_hue",
        "config bridge 'a'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey '" .. string.rep("K1", 20) .. "'\n" ..
        "config bridge 'b'\n\toption mac 'ec:b5:fa:0a:1b:2c'\n\toption linkKey '" .. string.rep("K2", 20) .. "'\n" ..
        "config bridge 'c'\n\toption mac 'c4:29:96:11:22:33'\n\toption linkKey '" .. string.rep("K3", 20) .. "'\n")
    write(store.paths.state, cjson.encode({ bridges = {
        [A] = { ip = "10.0.1.1", scheme = "https", pin = "x" }, [B2] = { ip = "10.0.1.2", scheme = "https", pin = "x" },
        [C2] = { ip = "10.0.1.3", scheme = "https", pin = "x" } }, lights = {}, next_id = 1 }))
    write(store.paths.dhcp[1], ""); write(store.paths.lease, ""); os.remove(store.paths.down)
    local asked = {}
    lan({})
    http.request = function(o)
        asked[#asked + 1] = string.format("%s %.2f", o.host, o.deadline - clock)
        clock = o.deadline
        return nil, "timeout", { timed_out = true }
    end
    local t0 = clock
    refresh()
    check("three hanging bridges: each asked, each its share", #asked == 3 and clock - t0 <= bridge.CALL_BOUND + 1e-9
        and asked[1]:find(string.format("%.2f", bridge.CALL_BOUND / 3), 1, true) ~= nil, show(asked))
    local d = cjson.decode(store.read(store.paths.down))
    check("three hanging bridges: all down", d[A] and d[B2] and d[C2], show(d))

    -- A changed self-signed certificate: refused until "unlink", then
    -- trusted by the pairing that succeeds (button pressed), and only then.
    http.request = lan_request
    write(store.paths.hostname, "OpenWrt\n")
    setup({ mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "f1" })
    lan({ ["10.0.0.5"] = { mac = MAC_A, tls = SELF2, serve = bridge_at(A) } })
    local code, text = ctl.link_bridge(LA)
    check("repin: link before unlink is refused", code == 5 and text:find("certificate changed", 1, true)
        and state().pin == "f1", tostring(code) .. " " .. tostring(text))
    check("repin: unlink", ctl.unlink_bridge(LA) == 0 and state().pin == "f1")
    refresh()
    check("repin: after unlink, other calls still refuse the new certificate", state().pin == "f1", show(state()))
    lan({ ["10.0.0.5"] = { mac = MAC_A, tls = SELF2, serve = bridge_at(A, { not_pressed = true }) } })
    code = ctl.link_bridge(LA)
    check("repin: button not pressed: the pin stays", code == 1 and state().pin == "f1", show(state()))
    lan({ ["10.0.0.5"] = { mac = "02:00:00:00:00:01", tls = SELF2, serve = bridge_at(A) } })
    code = ctl.link_bridge(LA)
    check("repin: not over an address without the bridge's MAC", code == 5 and state().pin == "f1",
        tostring(code) .. " " .. show(got))
    lan({ ["10.0.0.5"] = { mac = MAC_A, tls = SELF2, serve = bridge_at(A) } })
    code, text = ctl.link_bridge(LA)
    check("repin: link with the button pressed trusts the new certificate", code == 0 and state().pin == "f2"
        and not state().repin, tostring(code) .. " " .. tostring(text) .. " " .. show(state()))
    refresh()
    check("repin: and the bridge is used again", table.concat(got["10.0.0.5"], " "):find("/api/NEWKEY", 1, true), show(got))

    -- Pairing needs the bridge's MAC at the address, whatever the certificate.
    setup({ mac = MAC_A, ip = "10.0.0.5", scheme = "https", pin = "c2" })
    lan({ ["10.0.0.5"] = { mac = "02:00:00:00:00:01", tls = CA2, serve = bridge_at(A) } })
    check("pairing: not with a host without the bridge's MAC", ctl.link_bridge(LA) == 5 and #got["10.0.0.5"] == 0,
        show(got))

    -- The lease file names a host that claims the configured bridge's id
    -- with a self-signed certificate of that CN: not listed, paired or pinned there.
    setup({ mac = MAC_A }, "", "10.0.0.66\n")
    write(store.paths.confdir .. "/philips_hue", "config bridge 'hall'\n\toption mac '" .. MAC_A .. "'\n")
    lan({ ["10.0.0.66"] = { mac = "02:00:00:00:00:66", tls = SELF1, serve = bridge_at(A) } })
    local _, list = ctl.getlist_bridge("{}")
    check("lease file: an impostor of a configured bridge is not listed at its address",
        not list:find('"ip":"10.0.0.66"', 1, true) and state().pin == nil, list)
    check("lease file: nor paired with", ctl.link_bridge(LA) == 5 and state().pin == nil, show(got))
    lan({ ["10.0.0.66"] = { mac = "02:00:00:00:00:66", tls = { cn = "020000fffe000066", fp = "o", vouched = false },
                            serve = bridge_at("020000FFFE000066") } })
    _, list = ctl.getlist_bridge("{}")
    check("lease file: a host that names its own id is listed", list:find("020000FFFE000066", 1, true) ~= nil, list)

    http.request, http.now, http.sleep = real_request, real_now, real_sleep
    for k, v in pairs(saved) do store.paths[k] = v end
end

-- ------------------------------------------------ the state file

-- Names in dir matching pattern.
function ls(dir, pattern)
    local out = {}
    local p = io.popen("ls -A '" .. dir .. "'")
    for name in p:lines() do if name:match(pattern) then out[#out + 1] = name end end
    p:close()
    return out
end
local function sh(cmd) return os.execute(cmd) == 0 end
local function stat(fmt, path)
    local p = io.popen("stat -c '" .. fmt .. "' '" .. path .. "' 2>/dev/null")
    local v = p:read("*l"); p:close()
    return v
end

local sf = tmp .. "/state.json"
local before = '{ "b": [1, 2], "a": {"x": "y"} }'
write(sf, before)
check("save_json unchanged content", store.save_json(sf, { a = { x = "y" }, b = { 1, 2 } }, before))
check("save_json leaves an unchanged file alone (flash)", store.read(sf) == before, store.read(sf))
check("save_json changed content", store.save_json(sf, { a = { x = "z" } }, before)
    and cjson.decode(store.read(sf)).a.x == "z")
check("save_json no temporary left", #ls(tmp, "^%.state%.json") == 0, show(ls(tmp, "^%.state%.json")))
check("load_json broken file", next(store.load_json(tmp .. "/nothing")) == nil)

-- ------------------------------------------------ files no local user can plant

-- Reading refuses whatever is not a regular file, without opening it: a
-- FIFO would block the call for good.
local victim = tmp .. "/victim"
write(victim, "1700000000 00:17:88:aa:bb:01 10.6.6.6 planted\n")
sh("mkfifo '" .. tmp .. "/fifo' && ln -s '" .. victim .. "' '" .. tmp .. "/link' && mkdir '" .. tmp .. "/adir'")
for _, name in ipairs({ "fifo", "link", "adir", "missing" }) do
    local text = store.read_bounded(tmp .. "/" .. name, 100)
    check("read refuses " .. name, text == nil and #store.lines(tmp .. "/" .. name) == 0, tostring(text))
end
check("read of a regular file", #store.lines(victim) == 1)

-- The bound: a 200 MB sparse lease file costs the bound, its first lines are read.
local big = tmp .. "/big.leases"
write(big, "1700000000 00:17:88:aa:bb:01 192.168.1.20 hue\n")
sh("truncate -s 200M '" .. big .. "'")
collectgarbage("collect")
local kb0 = collectgarbage("count")
local biglines = store.lines(big)
local grew = collectgarbage("count") - kb0
check("a huge lease file: read up to the bound", biglines[1] == "1700000000 00:17:88:aa:bb:01 192.168.1.20 hue"
    and #table.concat(biglines, "\n") <= store.LEASE_MAX, tostring(#table.concat(biglines)))
check("a huge lease file: memory of the bound only", grew < 8 * store.LEASE_MAX / 1024, grew .. " kB")
local wholebytes = string.rep("x", 50) .. "\n"
write(big, string.rep(wholebytes, math.floor(store.LEASE_MAX / #wholebytes) + 10))
local cut = store.lines(big)
check("the line cut at the bound is dropped", #cut == math.floor(store.LEASE_MAX / #wholebytes) and cut[#cut] == string.rep("x", 50), #cut)
check("a root file past its bound is taken for broken", store.read(big, 1000) == nil and store.read(victim, 1000) ~= nil)
os.remove(big)

-- Writes: an exclusive temporary, mode 0600, renamed over the target; a link
-- or FIFO at the target is replaced, what a link points to is never written.
write(victim, "victim\n")
for _, name in ipairs({ "link", "fifo" }) do
    local target = tmp .. "/" .. name
    check("write over a " .. name, store.write_atomic(target, "new"), name)
    check("write over a " .. name .. ": replaced by a regular file of mode 600",
        stat("%F %a", target) == "regular file 600" and store.read(target) == "new", stat("%F %a", target))
end
check("a link's target is never written", store.read(victim) == "victim\n", store.read(victim))
check("no temporary left", #ls(tmp, "^%.link%.") == 0 and #ls(tmp, "^%.fifo%.") == 0)
-- The runtime directory: made 0700, refused when anyone else could have put
-- something into it.
local run = tmp .. "/run"
check("runtime directory made", store.rundir() and stat("%F %a", run) == "directory 700", stat("%F %a", run))
-- luaposix has no O_NOFOLLOW: the value this CPU uses is found on a link there.
check("O_NOFOLLOW found for this CPU", store._nofollow() ~= 0, tostring(store._nofollow()))
local function rundir_at(dir)
    store.use_rundir(dir)
    local ok, why = store.rundir()
    store.use_rundir(run)
    return ok, why
end
sh("mkdir '" .. tmp .. "/gw' && chmod 770 '" .. tmp .. "/gw' && ln -s '" .. run .. "' '" .. tmp .. "/rlink'"
   .. " && mkdir -p '" .. tmp .. "/open/run' && chmod 777 '" .. tmp .. "/open'")
local cases = {
    { tmp .. "/gw", "writable by others" },
    { tmp .. "/rlink", "not a directory" },
    { tmp .. "/fifo", "not a directory" },
    { tmp .. "/open/run", "others may write to" },
}
if sh("id -u | grep -qx 0") then
    sh("mkdir '" .. tmp .. "/theirs' && chown nobody '" .. tmp .. "/theirs'")
    cases[#cases + 1] = { tmp .. "/theirs", "owned by uid" }
end
for _, c in ipairs(cases) do
    local ok, why = rundir_at(c[1])
    check("runtime directory refused: " .. c[2], not ok and tostring(why):find(c[2], 1, true), tostring(why))
end
-- A refused directory fails the call with its reason; nothing is written in it.
if #cases == 5 then
    store.use_rundir(tmp .. "/theirs")
    local code, text = require("luci.model.hueCtrl").getlist_bridge("{}")
    store.use_rundir(run)
    check("a call with the runtime directory refused", code == 4 and text:find("runtime directory", 1, true)
        and text:find("owned by uid", 1, true) and #ls(tmp .. "/theirs", ".") == 0 and not io.open(store.paths.state),
        tostring(code) .. " " .. tostring(text))
end

-- The lock: other processes wait for it, at most LOCK_WAIT, and lose nothing.
local LUA = arg[-1] or "lua5.1"
local function child(body)
    return LUA .. " -e \"package.path='" .. package.path .. "'; local store = require 'hued.store';"
        .. " store.use_rundir('" .. run .. "'); " .. body .. "\""
end
local counter = tmp .. "/counter"
write(counter, "0")
local inc = child("for i = 1, 40 do store.with_lock(function() local n = tonumber(store.read('" .. counter
    .. "')); store.write_atomic('" .. counter .. "', tostring(n + 1)) end) end")
sh("(" .. inc .. " & " .. inc .. " & " .. inc .. " & " .. inc .. " & wait)")
check("four processes' read-modify-writes under the lock: none lost", store.read(counter) == "160", store.read(counter))
-- The holder keeps the lock until the checks below are done (at most 30 s), so
-- a loaded machine cannot let it go before they ran.
local holder = child("store.with_lock(function() io.open('" .. tmp .. "/held', 'w'):close(); os.execute('for i in \\$(seq 1500); do if [ -e " .. tmp .. "/release ]; then break; fi; sleep 0.02; done') end)")
sh(holder .. " &")
sh("for i in $(seq 100); do [ -e '" .. tmp .. "/held' ] && break; sleep 0.02; done")
store.LOCK_WAIT = 0.2
local ok, e = pcall(store.with_lock, function() return "ran" end)
check("the lock held elsewhere: a clear error after the wait", not ok and type(e) == "table"
    and e.text:find("busy", 1, true), show(e))
-- Every call of the module holds it: one started meanwhile waits, then says why it did nothing.
local bcode, btext = require("luci.model.hueCtrl").getlist_bridge("{}")
check("a module call while another process holds the lock", bcode == 4 and tostring(btext):find("busy", 1, true)
    and not io.open(store.paths.state), tostring(bcode) .. " " .. tostring(btext))
write(tmp .. "/release", "")
store.LOCK_WAIT = 5
local ok2, v = pcall(store.with_lock, function() return "ran" end)
check("the lock had once the other call ends", ok2 and v == "ran", show(v))
-- Within one hold each lease file is read once, whatever the number of bridges; the next hold reads it again.
local lf = tmp .. "/once.leases"
write(lf, "a\n")
local first, second = store.with_lock(function()
    local x = store.lines(lf)[1]
    write(lf, "b\n")
    return x, store.lines(lf)[1]
end)
check("a lease file is read once per call", first == "a" and second == "a" and store.with_lock(function()
    return store.lines(lf)[1] end) == "b", tostring(second))
check("nested holds in one state", store.with_lock(function() return store.with_lock(function() return 7 end) end) == 7)
store.LOCK_WAIT = 2

-- The key file and the state file survive a writer killed mid-write (here by
-- the file size limit, as a power cut would): the old file stays whole.
write(tmp .. "/philips_hue", "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey 'OLDKEY'\n")
write(sf, '{"next_id":2}')
sh("(ulimit -f 4; " .. LUA .. " -e \"package.path='" .. package.path .. "'; local c = require('uci').cursor('" .. tmp
    .. "'); c:set('philips_hue', 'b1', 'linkKey', string.rep('N', 9000)); c:commit('philips_hue')\"; true) 2>/dev/null")
check("a commit cut short keeps the old key file", uci.cursor(tmp):get("philips_hue", "b1", "linkKey") == "OLDKEY",
    tostring(uci.cursor(tmp):get("philips_hue", "b1", "linkKey")))
sh("(ulimit -f 4; " .. child("store.paths.state = '" .. sf .. "'; store.save_state({ next_id = 3, pad = string.rep('N', 9000) })") .. "; true) 2>/dev/null")
check("a state write cut short keeps the old state file", store.read(sf) == '{"next_id":2}', tostring(store.read(sf)):sub(1, 40))
sh("rm -f '" .. tmp .. "'/.philips_hue.uci-* '" .. tmp .. "'/.state.json.*")

-- ------------------------------------------------ the uci stand-in

for _, c in ipairs({
    { "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n", "b1", "mac", "00:17:88:66:4d:e3" },
    { "config bridge b1\n option linkKey 'it'\\''s'\n", "b1", "linkKey", "it's" },
    { "config bridge b1\n option k \"a\\\"b\" # comment\n", "b1", "k", 'a"b' },
    { "config bridge b1\n option k unq\\ uoted\n", "b1", "k", "unq uoted" },
    { "config bridge b1\n option k 'abc'\"def\"ghi\n", "b1", "k", "abcdefghi" },
    { "config dnsmasq\n option k v\n", "cfg01411c", "k", "v" },
    { "package philips_hue\nconfig bridge b1\n option k first\n option k last\n", "b1", "k", "last" },
}) do
    write(tmp .. "/pkg", c[1])
    local cur = uci.cursor(tmp)
    check("uci get " .. c[1]:gsub("\n", "|"), cur:get("pkg", c[2], c[3]) == c[4], tostring(cur:get("pkg", c[2], c[3])))
end

write(tmp .. "/philips_hue", "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n\nconfig light '1'\n\toption spaceId 'kitchen'\n")
local cur = uci.cursor(tmp)
check("uci set on a section", cur:set("philips_hue", "b1", "linkKey", "k'ey 1"))
check("uci new section", cur:set("philips_hue", "bridge_x", "bridge") and cur:set("philips_hue", "bridge_x", "mac", "m"))
check("uci set refuses a bad name", not cur:set("philips_hue", "b1", "bad name", "v")
    and not cur:set("philips_hue", "no_such", "k", "v") and not cur:set("../x", "b1", "k", "v"))
check("uci commit", cur:commit("philips_hue"))
local p = io.popen("stat -c %a '" .. tmp .. "/philips_hue'")
local mode = p:read("*l"); p:close()
check("uci commit writes mode 600", mode == "600", mode)
local cur2 = uci.cursor(tmp)
check("uci round trip", cur2:get("philips_hue", "b1", "linkKey") == "k'ey 1"
    and cur2:get("philips_hue", "1", "spaceId") == "kitchen" and cur2:get("philips_hue", "bridge_x") == "bridge")
local names = {}
cur2:foreach("philips_hue", "bridge", function(s) names[#names + 1] = s[".name"] .. "=" .. tostring(s.mac) end)
check("uci foreach by type, in order", same(names, { "b1=00:17:88:66:4d:e3", "bridge_x=m" }), show(names))
check("uci delete option", cur2:delete("philips_hue", "b1", "linkKey") and cur2:commit("philips_hue"))
check("uci deleted option stays deleted", uci.cursor(tmp):get("philips_hue", "b1", "linkKey") == nil
    and uci.cursor(tmp):get("philips_hue", "b1", "mac") == "00:17:88:66:4d:e3")
-- A file the reader cannot parse is never rewritten from the part it read.
local BROKEN = "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n\toption name 'Hall\n\nconfig light '1'\n\toption spaceId 'kitchen'\n"
write(tmp .. "/broken", BROKEN)
local bc = uci.cursor(tmp)
local v, why = bc:get("broken", "b1", "mac")
check("uci get of a package that does not parse: nil and libuci's error", v == nil
    and why == "uci: Parse error (unterminated quote) at line 3", tostring(v) .. " " .. tostring(why))
check("uci get_all of it", bc:get_all("broken", "b1") == nil and select(2, bc:get_all("broken", "b1")) == why)
check("uci foreach of it", bc:foreach("broken", nil, function() end) == false)
local sok, swhy = bc:set("broken", "bridge_x", "bridge")
check("uci set on it fails with the error", sok == false and swhy == why, tostring(sok) .. " " .. tostring(swhy))
check("uci delete on it fails", bc:delete("broken", "b1") == false)
local cok, cwhy = bc:commit("broken")
check("uci commit of it is refused", cok == false and cwhy == why, tostring(cok) .. " " .. tostring(cwhy))
check("uci leaves the file as it was", store.read(tmp .. "/broken") == BROKEN, store.read(tmp .. "/broken"))
check("uci get of a package with no file", uci.cursor(tmp):get("absent", "b1") == nil
    and select(2, uci.cursor(tmp):get("absent", "b1")) == "uci: Entry not found")

-- ------------------------------------------------ the module's codes, without a network

store.paths.confdir = tmp .. "/config"
os.execute("mkdir -p '" .. store.paths.confdir .. "'")
store.paths.state = tmp .. "/st.json"
store.paths.lease, store.paths.dhcp = tmp .. "/lease", { tmp .. "/dhcp" }
write(store.paths.confdir .. "/philips_hue",
    "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey 'SECRETKEY0123456789012345678901234567890'\n" ..
    "config bridge 'b2'\n\toption mac 'c4:29:96:11:22:33'\n\toption linkKey 'i'\n")
write(store.paths.state, cjson.encode({ next_id = 2, bridges = {},
    lights = { ["001788FFFE664DE3/u1"] = { id = "1", bridge = "001788FFFE664DE3", num = "1", name = "Lamp" } } }))
local ctl = require "luci.model.hueCtrl"
local B = [[ [{"fixed":{"id":"001788FFFE664DE3"}}] ]]
for _, c in ipairs({
    { "set_light", { "not json" }, 4 },
    { "set_light", { [[ {"fixed":{"id":"1"}} ]] }, 4 },
    { "set_light", { [[ [{"fixed":{"id":"1"}}] ]] }, 4, "a detail is needed" },
    { "set_light", { [[ [{"fixed":{"id":"9"},"detail":{"on":1}}] ]] }, 3 },
    { "set_light", { [[ [{"fixed":{"id":"1"},"detail":{"on":1}}] ]] }, 1, "no address: the element's error" },
    { "set_mulLight", { [[ {"nodetail":1} ]] }, 4 },
    { "get_bridge", { [[ [{"fixed":{"id":"ECB5FAFFFE0A1B2C"}}] ]] }, 3 },
    { "get_bridge", { "[]" }, 4 },
    { "link_bridge", { [[ [{"fixed":{"id":"ECB5FAFFFE0A1B2C"}}] ]] }, 3 },
    { "link_bridge", { B }, 5, "no address known" },
    { "unlink_bridge", { [[ [{"fixed":{"id":"ECB5FAFFFE0A1B2C"}}] ]] }, 3 },
    { "unlink_bridge", { "{}" }, 4 },
    { "getscan_light", { "p", 1 }, 1, "no scan" },
    { "check_id", { "1" }, 0 },
    { "check_id", { "2" }, 1 },
    { "getlist_light", { "{}" }, 0, "the lamp, offline" },
}) do
    local code, text = ctl[c[1]](unpack(c[2]))
    local name = c[1] .. " " .. show(c[2][1]) .. (c[4] and (" (" .. c[4] .. ")") or "")
    check(name, code == c[3], tostring(code) .. " " .. tostring(text))
    check(name .. ": no key in the text", text == nil or not text:find("SECRETKEY", 1, true), text)
end
-- A key of another form in the file (planted, or stored before keys were
-- checked) is not used, says what to do, and the filter never looks for it:
-- "i" would otherwise become "<key>" in every text ("online", "linked").
local bcode, btext = ctl.get_bridge([[ [{"fixed":{"id":"C42996FFFE112233"}}] ]])
check("a stored key of another form: unlinked, and why", bcode == 0 and btext:find('"linked":false', 1, true)
    and btext:find("link the bridge again", 1, true), btext)
check("the filter keeps ordinary characters", ctl._scrub("online linked", { "i", "on", '"' }) == "online linked")
check("the filter replaces a key of the form", ctl._scrub("a" .. string.rep("k", 40) .. "b", { string.rep("k", 40) })
    == "a<key>b" and ctl._scrub(string.rep("0f", 16), { string.rep("0f", 16) }) == "<key>")
local _, list = ctl.getlist_light("{}")
check("getlist_light keeps a known lamp of an unreachable bridge, offline",
    list:find('"isOnline":"offline"', 1, true) and list:find('"id":"1"', 1, true), list)
write(store.paths.scan, '{"bridges":[]}')
check("getscan_light count not a number", ctl.getscan_light("p", "x") == 4)
local scode, stext = ctl.getscan_light("p", 2)
check("getscan_light no bridge left searching", scode == 0 and stext:find('"scanning":false', 1, true) ~= nil
    and stext:find('"new":[]', 1, true) ~= nil, stext)
check("unlink_bridge", ctl.unlink_bridge(B) == 0
    and not store.read(store.paths.confdir .. "/philips_hue"):find("SECRETKEY", 1, true)
    and store.read(store.paths.confdir .. "/philips_hue"):find("00:17:88:66:4d:e3", 1, true))

-- Pairing while the configuration does not parse: the key is refused a place
-- (code 5) and the file, with every light's space id, stays as it was.
local HUE_BROKEN = "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3\n\nconfig light '1'\n\toption spaceId 'kitchen'\n"
write(store.paths.confdir .. "/philips_hue", HUE_BROKEN)
write(store.paths.state, cjson.encode({ next_id = 2, lights = {},
    bridges = { ["001788FFFE664DE3"] = { mac = "00:17:88:66:4d:e3", ip = "192.0.2.10", scheme = "https" } } }))
local real_call = bridge.call
bridge.call = function(_, _, method, path)
    if method == "POST" and path == "/api" then return { { success = { username = string.rep("k", 40), clientkey = string.rep("c", 32) } } } end
    return nil, "not reachable"
end
local lcode, ltext = ctl.link_bridge(B)
bridge.call = real_call
check("link_bridge with a configuration that does not parse", lcode == 5
    and tostring(ltext):find("the key could not be stored", 1, true), tostring(lcode) .. " " .. tostring(ltext))
check("link_bridge leaves that configuration as it was", store.read(store.paths.confdir .. "/philips_hue") == HUE_BROKEN,
    store.read(store.paths.confdir .. "/philips_hue"))

-- ------------------------------------------------ the log's account of unreachable bridges

local reach = require "hued.reach"
local said = {}
reach.say = function(line) said[#said + 1] = line end
os.remove(store.paths.unreachable)
local A, Bid = "001788FFFE664DE3", "ECB5FAFFFE0A1B2C"
local named = { [A] = { name = "Hall\n[ERROR] forged" }, [Bid] = {} }
local KEY = "SECRETKEY0123456789012345678901234567890"  -- of the API's form
-- Call after call: what it met, and the lines the log gets for it.
for i, c in ipairs({
    { { unreached = { [A] = "no answer in time" } },
      { "hueCtrl: bridge 001788FFFE664DE3 (Hall?[ERROR] forged) cannot be reached: no answer in time" } },
    { { unreached = { [A] = "connection refused" } }, {} },
    { { }, {} },
    { { reached = { [Bid] = "192.0.2.11" }, unreached = { [A] = "identity: " .. KEY } }, {} },
    { { unreached = { [Bid] = "/api/" .. KEY .. "/lights: timeout" } },
      { "hueCtrl: bridge ECB5FAFFFE0A1B2C cannot be reached: /api/<key>/lights: timeout" } },
    { { reached = { [A] = "192.0.2.10", [Bid] = "192.0.2.12" } },
      { "hueCtrl: bridge 001788FFFE664DE3 (Hall?[ERROR] forged) is reachable again at 192.0.2.10",
        "hueCtrl: bridge ECB5FAFFFE0A1B2C is reachable again at 192.0.2.12" } },
    { { reached = { [A] = "192.0.2.10" } }, {} },
}) do
    said = {}
    reach.note({ bridges = named, reached = c[1].reached or {}, unreached = c[1].unreached or {} },
        { KEY })
    check("reach: call " .. i, same(said, c[2]), show(said))
end
said = {}
reach.say = nil
reach.note({ bridges = named, reached = {}, unreached = { [A] = "no answer in time" } }, {})
check("reach: the shell command's calls neither say nor keep anything",
    #said == 0 and store.read(store.paths.unreachable) == "{}", store.read(store.paths.unreachable))

os.execute("rm -rf '" .. tmp .. "'")
require("check").finish()
