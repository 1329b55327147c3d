-- Unit tests of the controller's own modules, fed the bridges' real JSON
-- shapes: the mapping, the light id map, the address candidates and the uci
-- stand-in. Run: lua5.1 controller/tests/test_controller.lua (from the
-- repository's root, or with LUA_PATH naming controller/lua and platform/lua-uci).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/../lua/?.lua;" .. here .. "/../../platform/lua-uci/?.lua;" .. package.path

local cjson = require "cjson"
local map = require "hued.map"
local lights = require "hued.lights"
local store = require "hued.store"
local bridge = require "hued.bridge"
local uci = require "uci"

local failures, ran = 0, 0
local function check(name, cond, detail)
    ran = ran + 1
    if not cond then
        failures = failures + 1
        print("FAIL " .. name .. (detail and (": " .. detail) or ""))
    end
end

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
    local e = map.light_entry("7", "001788FFFE4DD26C", LIGHTS[c[1]])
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

-- ------------------------------------------------ the light id map

local st = { lights = {}, next_id = 1 }
local r1 = lights.bind(st, "B1", "1", LIGHTS["1"])
local r2 = lights.bind(st, "B1", "2", LIGHTS["2"])
local r3 = lights.bind(st, "B2", "1", { name = "Other", uniqueid = "00:17:88:01:09:09:09:09-0b" })
check("ids are new and unique across bridges", r1.id == "1" and r2.id == "2" and r3.id == "3")
-- The bridge renumbers lamp 1 (deleted and found again): same lamp, same id, new number.
local again = lights.bind(st, "B1", "5", LIGHTS["1"])
check("renumbered lamp keeps its id", again.id == "1" and again.num == "5")
-- The same lamp behind another bridge is another light.
check("bridge is part of the key", lights.bind(st, "B3", "1", LIGHTS["1"]).id == "4")
-- A lamp without a unique id is known by its number.
local plain = lights.bind(st, "B1", "9", { name = "No uid" })
check("no unique id: by number", lights.bind(st, "B1", "9", { name = "No uid" }).id == plain.id)
-- Through the state file as JSON: the map survives the encode.
local st2 = cjson.decode(cjson.encode(st))
check("map survives the file", lights.bind(st2, "B1", "2", LIGHTS["2"]).id == "2" and st2.next_id == 6)
check("find", lights.find(st, "3") == r3 and lights.find(st, "99") == nil and lights.find(st, 3) == nil)
local ofb = lights.of_bridge(st, "B1")
check("of_bridge in id order", #ofb == 3 and ofb[1].id == "1" and ofb[2].id == "2" and ofb[3].id == "5")

-- ------------------------------------------------ where a bridge may be

store.paths.dhcp = { tmp .. "/udhcpd.leases", tmp .. "/dhcp.leases" }
store.paths.lease = tmp .. "/huebridge.lease"
write(store.paths.dhcp[1], "1700000000 00:17:88:aa:bb:01 192.168.1.20 hue\n" ..
    "1700000000 00:17:88:aa:bb:02 192.168.1.30 other\n")
write(store.paths.dhcp[2], "1700000000 00-17-88-AA-BB-01 192.168.1.21 hue *\n")
write(store.paths.lease, "192.168.1.20\n192.168.1.40\nnot-an-address\n")
local cand = bridge.candidates({ mac = "00:17:88:aa:bb:01", ip = "192.168.1.9" })
check("candidates: DHCP by MAC, lease file, last", same(cand,
    { "192.168.1.20", "192.168.1.21", "192.168.1.40", "192.168.1.9" }), show(cand))
os.remove(store.paths.dhcp[1]); os.remove(store.paths.dhcp[2]); os.remove(store.paths.lease)
check("candidates: no files, the last address", same(bridge.candidates({ mac = "00:17:88:aa:bb:01", ip = "10.0.0.2" }),
    { "10.0.0.2" }))

-- ------------------------------------------------ the state file

local sf = tmp .. "/state.json"
local before = '{ "b": [1, 2], "a": {"x": "y"} }'
write(sf, before)
check("save_json unchanged content", store.save_json(sf, { a = { x = "y" }, b = { 1, 2 } }, before))
check("save_json leaves an unchanged file alone (flash)", store.read(sf) == before, store.read(sf))
check("save_json changed content", store.save_json(sf, { a = { x = "z" } }, before)
    and cjson.decode(store.read(sf)).a.x == "z")
check("save_json no temporary left", store.read(sf .. ".tmp") == nil)
check("load_json broken file", next(store.load_json(tmp .. "/nothing")) == nil)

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
store.paths.state, store.paths.scan, store.paths.down = tmp .. "/st.json", tmp .. "/scan.json", tmp .. "/down.json"
store.paths.unreachable = tmp .. "/unreachable.json"
require("hued.reach").say = function() end
store.paths.lease, store.paths.dhcp = tmp .. "/lease", { tmp .. "/dhcp" }
write(store.paths.confdir .. "/philips_hue",
    "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3'\n\toption linkKey 'SECRETKEY0123456789'\n")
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
local _, list = ctl.getlist_light("{}")
check("getlist_light keeps a known lamp of an unreachable bridge, offline",
    list:find('"isOnline":"offline"', 1, true) and list:find('"id":"1"', 1, true), list)
write(store.paths.scan, '{"bridges":[]}')
check("getscan_light count not a number", ctl.getscan_light("p", "x") == 4)
local scode, stext = ctl.getscan_light("p", 2)
check("getscan_light no bridge left searching", scode == 0 and stext:find('"scanning":false', 1, true) ~= nil
    and stext:find('"new":[]', 1, true) ~= nil, stext)
check("unlink_bridge", ctl.unlink_bridge(B) == 0
    and not store.read(store.paths.confdir .. "/philips_hue"):find("linkKey", 1, true)
    and store.read(store.paths.confdir .. "/philips_hue"):find("00:17:88:66:4d:e3", 1, true))

-- Pairing while the configuration does not parse: the key is refused a place
-- (code 5) and the file, with every light's space id, stays as it was.
local HUE_BROKEN = "config bridge 'b1'\n\toption mac '00:17:88:66:4d:e3\n\nconfig light '1'\n\toption spaceId 'kitchen'\n"
write(store.paths.confdir .. "/philips_hue", HUE_BROKEN)
write(store.paths.state, cjson.encode({ next_id = 2, lights = {},
    bridges = { ["001788FFFE664DE3"] = { mac = "00:17:88:66:4d:e3", ip = "192.0.2.10", scheme = "https" } } }))
local real_call = bridge.call
bridge.call = function(_, _, method, path)
    if method == "POST" and path == "/api" then return { { success = { username = "NEWKEY", clientkey = "CK" } } } end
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
-- Call after call: what it met, and the lines the log gets for it.
for i, c in ipairs({
    { { unreached = { [A] = "no answer in time" } },
      { "hueCtrl: bridge 001788FFFE664DE3 (Hall?[ERROR] forged) cannot be reached: no answer in time" } },
    { { unreached = { [A] = "connection refused" } }, {} },
    { { }, {} },
    { { reached = { [Bid] = "192.0.2.11" }, unreached = { [A] = "identity: SECRETKEY0123456789" } }, {} },
    { { unreached = { [Bid] = "/api/SECRETKEY0123456789/lights: timeout" } },
      { "hueCtrl: bridge ECB5FAFFFE0A1B2C cannot be reached: /api/<key>/lights: timeout" } },
    { { reached = { [A] = "192.0.2.10", [Bid] = "192.0.2.12" } },
      { "hueCtrl: bridge 001788FFFE664DE3 (Hall?[ERROR] forged) is reachable again at 192.0.2.10",
        "hueCtrl: bridge ECB5FAFFFE0A1B2C is reachable again at 192.0.2.12" } },
    { { reached = { [A] = "192.0.2.10" } }, {} },
}) do
    said = {}
    reach.note({ bridges = named, reached = c[1].reached or {}, unreached = c[1].unreached or {} },
        { "SECRETKEY0123456789" })
    check("reach: call " .. i, same(said, c[2]), show(said))
end
said = {}
reach.say = nil
reach.note({ bridges = named, reached = {}, unreached = { [A] = "no answer in time" } }, {})
check("reach: the shell command's calls neither say nor keep anything",
    #said == 0 and store.read(store.paths.unreachable) == "{}", store.read(store.paths.unreachable))

os.execute("rm -rf '" .. tmp .. "'")
print(string.format("%d checks, %d failed", ran, failures))
os.exit(failures == 0 and 0 or 1)
