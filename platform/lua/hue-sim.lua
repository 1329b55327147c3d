-- Inspect and steer the simulated Hue controller's state file
-- ($HUE_SIM_STATE, else /tmp/hue_sim_state.json).
local cjson = require "cjson"

local dir = arg[0]:match("^(.*)/") or "."
-- Loaded under the tool's name, the module hands back its state helpers
-- before any load-time fault (module_fault, missing functions) applies.
local sim = assert(loadfile(dir .. "/luci/model/hueCtrl.lua"))("__hue_sim_tool__")

local USAGE = [[
usage: hue-sim.lua COMMAND [ARGS]
  init                        write the default installation
  show                        print bridges, lights, scan and faults
  press-button BRIDGE_ID      press a bridge's link button
  answering LIGHT_ID yes|no   make a light reachable or not
  switch LIGHT_ID on|off      switch a light at its wall switch (not through hued)
  fault FUNCTION JSON|none    set or clear the fault object of a function
  module-fault KIND|none      raise | number | nil | metatable_raise
  calls                       print the call log
  clear-calls                 empty the call log]]

local function die(msg, status)
    io.stderr:write(msg, "\n")
    os.exit(status or 1)
end

local cmd, a1, a2 = arg[1], arg[2], arg[3]
local st, from_file = sim.load()

local function save()
    if not sim.save(st) then die("hue-sim: cannot write " .. sim.path()) end
end

local function need(list, id, what)
    local r = sim.find(list, id)
    if not r then die("hue-sim: no " .. what .. " " .. tostring(id)) end
    return r
end

local function show_value(v)
    local ok, text = pcall(sim.encode, v)
    return ok and text or tostring(v)
end

if cmd == "init" then
    st = sim.default()
    save()
elseif cmd == "show" then
    print("state file: " .. sim.path() .. (from_file and "" or " (absent or unreadable: default installation)"))
    for _, b in ipairs(st.bridges) do
        print(string.format("bridge %s  ip=%s mac=%s linked=%s linkButton=%s", b.id, tostring(b.ip),
            tostring(b.mac), tostring(b.linked), tostring(b.linkButton)))
    end
    for _, l in ipairs(st.lights) do
        print(string.format("light %s  %-12s bridge=%s answering=%s on=%s bri=%s", l.id, tostring(l.name),
            tostring(l.bridge), tostring(l.answering ~= false), tostring(l.on), tostring(l.bri)))
    end
    local sc = st.scan
    local pending = {}
    for _, p in ipairs(sc.pending) do pending[#pending + 1] = p.id end
    print(string.format("scan  active=%s after=%s queries=%s pending=[%s]", tostring(sc.active == true),
        tostring(sc.after), tostring(sc.queries), table.concat(pending, ",")))
    for name, f in pairs(st.faults) do print("fault " .. name .. " " .. show_value(f)) end
    if st.module_fault then print("module_fault " .. tostring(st.module_fault)) end
    print(#st.calls .. " calls logged")
elseif cmd == "press-button" and a1 then
    need(st.bridges, a1, "bridge").linkButton = true
    save()
elseif cmd == "answering" and (a2 == "yes" or a2 == "no") then
    need(st.lights, a1, "light").answering = (a2 == "yes")
    save()
elseif cmd == "switch" and (a2 == "on" or a2 == "off") then
    need(st.lights, a1, "light").on = (a2 == "on") and 1 or 0
    save()
elseif cmd == "fault" and a1 and a2 then
    if a2 == "none" then
        st.faults[a1] = nil
    else
        local ok, f = pcall(cjson.decode, a2)
        if not ok or type(f) ~= "table" then die("hue-sim: the fault must be a JSON object") end
        st.faults[a1] = f
    end
    save()
elseif cmd == "module-fault" and a1 then
    if a1 == "none" then st.module_fault = nil else st.module_fault = a1 end
    save()
elseif cmd == "calls" then
    for _, c in ipairs(st.calls) do
        if type(c) == "table" then
            print(tostring(c.fn) .. " " .. show_value(sim.arr(c.args or {})))
        end
    end
elseif cmd == "clear-calls" then
    st.calls = {}
    save()
else
    die(USAGE, 2)
end
