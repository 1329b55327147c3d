-- The Hue controller module: hued's bridge operations over the bridges'
-- local API (v1), HTTPS first. docs/controller.md is its reference: the
-- functions, their codes and texts, the files, the time bounds.
--
-- hued requires it afresh in a new Lua state for every call and waits for
-- the call, so every function is bounded in time (hued.bridge.CALL_BOUND)
-- and never raises: an unexpected error becomes code 4 and a text.
local map = require "hued.map"
local store = require "hued.store"
local bridge = require "hued.bridge"
local lights = require "hued.lights"

local M = {}

local OK, NOT_PRESSED, PARTIAL, UNKNOWN, BAD, UNREACHABLE, NOT_LINKED = 0, 1, 1, 3, 4, 5, 6

local function err(code, text) return code, map.encode({ error = text }) end

local BAD_KEY = "the stored key is not of the form bridges give: press the link button and link the bridge again"

-- Element 0 of a request list names the bridge.
local function requested_bridge(ctx, text)
    local list = map.request_list(text)
    if not list or not list[1] then return nil, BAD end
    local b = ctx.bridges[list[1].fixed.id:upper()]
    if not b then return nil, UNKNOWN end
    return b
end

-- The addresses of the daemon's lease file that no record knows yet.
local function lease_hosts(ctx)
    -- Whose an address is needs no asking where a record or a DHCP lease by
    -- MAC says it.
    local known, out = {}, {}
    for _, b in pairs(ctx.bridges) do
        if b.ip then known[b.ip] = true end
        for _, ip in ipairs(bridge.leased(b)) do known[ip] = true end
    end
    for _, line in ipairs(store.lines(store.paths.lease)) do
        local ip = line:match("^%s*(%S+)")
        if map.is_ipv4(ip) and not known[ip] then
            known[ip] = true
            out[#out + 1] = ip
        end
    end
    return out
end

-- Shares the call's time among the bridges and the lease file's hosts it asks.
local function plan(ctx, bridges, hosts)
    local keys = {}
    for _, b in ipairs(bridges) do keys[#keys + 1] = b.id end
    for _, ip in ipairs(hosts or {}) do keys[#keys + 1] = "@" .. ip end
    bridge.plan(ctx, keys)
end

-- Bridges learnt from the daemon's lease file (each proven, see hued.bridge).
local function discover(ctx, hosts)
    for _, ip in ipairs(hosts or lease_hosts(ctx)) do bridge.identify(ctx, ip) end
end

local function with_mac(ctx)
    local out = {}
    for _, id in ipairs(ctx.order) do
        if ctx.bridges[id].mac then out[#out + 1] = ctx.bridges[id] end
    end
    return out
end

-- Refreshes every bridge's name, model and address from /api/config.
local function survey(ctx)
    local hosts = lease_hosts(ctx)
    plan(ctx, with_mac(ctx), hosts)
    discover(ctx, hosts)
    local out = {}
    for _, id in ipairs(ctx.order) do
        local b = ctx.bridges[id]
        if b.mac then
            if not ctx.at[id] then
                local cfg, why = bridge.call(ctx, b, "GET", "/api/config")
                if type(cfg) == "table" then
                    if type(cfg.name) == "string" then b.name = cfg.name end
                    if type(cfg.modelid) == "string" then b.modelid = cfg.modelid end
                    if type(cfg.swversion) == "string" then b.swversion = cfg.swversion end
                else
                    b.error = "not reachable: " .. tostring(why)
                end
            end
            if b.revoked then b.error = map.error_text(1) end
            if b.badkey then b.error = BAD_KEY end
            out[#out + 1] = map.bridge_entry(b)
        end
    end
    return out
end

local function linked_bridges(ctx)
    local out = {}
    for _, id in ipairs(ctx.order) do
        local b = ctx.bridges[id]
        if b.key then out[#out + 1] = b end
    end
    return out
end

-- A reason for the log: a bridge's value left out, cut, or an answer refused.
local function note(ctx, b, text)
    ctx.notes[#ctx.notes + 1] = "bridge " .. b.id .. ": " .. text
end

-- The lamps of b's GET /lights answer, checked and bound to their ids: a
-- list of {rec, lamp}, or nil when the answer as a whole is refused (noted).
local function fetch_lamps(ctx, b, answer)
    local notes = {}
    local lamps, why = map.checked_lights(answer, notes)
    for _, t in ipairs(notes) do note(ctx, b, t) end
    if not lamps then note(ctx, b, why .. ": its lamps are offline"); return nil end
    local recs, left = lights.bind_all(ctx.state, b.id, lamps, os.time())
    for _, t in ipairs(left) do note(ctx, b, t) end
    local out = {}
    for i, lamp in ipairs(lamps) do
        if recs[i] then out[#out + 1] = { rec = recs[i], lamp = lamp } end
    end
    return out
end

-- b's lamps known from the id map, offline: its answer could not be used.
local function offline_entries(ctx, b)
    local out = {}
    for _, rec in ipairs(lights.of_bridge(ctx.state, b.id)) do
        if not rec.gone and #out < map.LAMPS_PER_BRIDGE then out[#out + 1] = map.offline_entry(rec) end
    end
    return out
end

-- One bridge's elements of the light list, at most the API's lamps per bridge.
local function bridge_lights(ctx, b)
    local answer = bridge.keyed(ctx, b, "GET", "/lights")
    if type(answer) == "table" and not map.api_error(answer) then
        local got = fetch_lamps(ctx, b, answer)
        if got then
            local out = {}
            for i, e in ipairs(got) do out[i] = map.light_entry(e.rec.id, b.id, e.lamp) end
            return out
        end
    end
    return offline_entries(ctx, b)
end

-- Every linked bridge's lamps, in id order. Whatever one bridge sends costs
-- only its own lamps: an error while handling its answer leaves them offline,
-- and when all would not fit the daemon's limit each bridge gets its share.
local function light_list(ctx)
    local per, counts = {}, {}
    for _, b in ipairs(linked_bridges(ctx)) do
        local ok, entries = pcall(bridge_lights, ctx, b)
        if not ok then
            note(ctx, b, "internal error: " .. tostring(entries):sub(1, 200))
            entries = offline_entries(ctx, b)
        end
        per[#per + 1], counts[#counts + 1] = { b = b, entries = entries }, #entries
    end
    local list = {}
    for i, take in ipairs(map.shares(counts, map.LAMPS_TOTAL)) do
        local entries = per[i].entries
        table.sort(entries, lights.by_id)
        if take < #entries then
            note(ctx, per[i].b, (#entries - take) .. " lamps beyond its share of the " .. map.LAMPS_TOTAL ..
                " the list can hold left out")
        end
        for k = 1, take do list[#list + 1] = entries[k] end
    end
    table.sort(list, lights.by_id)
    return list
end

-- Sends one state change to one light: (entry, failed?)
local function set_one(ctx, id, detail)
    local rec = lights.find(ctx.state, id)
    local b = rec and ctx.bridges[rec.bridge]
    if not rec or not b or not b.key then
        return { fixed = { id = id }, error = "unknown light" }, UNKNOWN
    end
    if type(detail) ~= "table" then return { fixed = { id = id }, error = "bad request" }, BAD end
    local body, failed = map.state_body(detail)
    local applied = {}
    if body then
        bridge.pace(ctx, b)
        local answer, why = bridge.keyed(ctx, b, "PUT", "/lights/" .. rec.num .. "/state", map.encode(body))
        if answer == nil then
            return { fixed = { id = id }, error = why }, UNREACHABLE
        end
        applied, failed = map.put_result(answer, applied, failed)
    end
    local e = map.set_entry(id, applied, failed)
    return e, e.error and PARTIAL or OK
end

-- The code of a set: 0 when all applied; 3 when every light was unknown;
-- else 1 (some elements carry an error).
local function set_code(codes)
    local all_unknown, any = #codes > 0, false
    for _, c in ipairs(codes) do
        if c ~= UNKNOWN then all_unknown = false end
        if c ~= OK then any = true end
    end
    if all_unknown then return UNKNOWN end
    return any and PARTIAL or OK
end

local function set_list(ctx, list)
    local out, codes, seen, bridges = {}, {}, {}, {}
    for _, e in ipairs(list) do
        local rec = lights.find(ctx.state, e.fixed.id)
        local b = rec and ctx.bridges[rec.bridge]
        if b and not seen[b] then seen[b] = true; bridges[#bridges + 1] = b end
    end
    plan(ctx, bridges)
    for i, e in ipairs(list) do
        out[i], codes[i] = set_one(ctx, e.fixed.id, e.detail)
    end
    return set_code(codes), map.encode(map.arr(out))
end

-- Every light of every linked bridge at once, through group 0.
local function set_all(ctx, detail)
    plan(ctx, linked_bridges(ctx))
    local body, failed = map.state_body(detail)
    local out, codes = {}, {}
    for _, b in ipairs(linked_bridges(ctx)) do
        local applied, f, why = {}, {}, nil
        for k, v in pairs(failed) do f[k] = v end
        if body then
            local answer
            answer, why = bridge.keyed(ctx, b, "PUT", "/groups/0/action", map.encode(body))
            if answer then applied, f = map.put_result(answer, applied, f) end
        end
        for _, rec in ipairs(lights.of_bridge(ctx.state, b.id)) do
            if not rec.gone then
                if why then
                    out[#out + 1] = { fixed = { id = rec.id }, error = why }
                    codes[#codes + 1] = UNREACHABLE
                else
                    local e = map.set_entry(rec.id, applied, f)
                    out[#out + 1] = e
                    codes[#codes + 1] = e.error and PARTIAL or OK
                end
            end
        end
    end
    return set_code(codes), map.encode(map.arr(out))
end

local impl = {}

function impl.getlist_light(ctx)
    plan(ctx, linked_bridges(ctx))
    return OK, map.encode(map.arr(light_list(ctx)))
end

function impl.check_id(ctx, id)
    if lights.find(ctx.state, id) then return OK end
    return 1
end

function impl.set_light(ctx, text)
    local list = map.request_list(text)
    if not list then return err(BAD, "bad request") end
    for _, e in ipairs(list) do
        if type(e.detail) ~= "table" then return err(BAD, "bad request") end
    end
    return set_list(ctx, list)
end

function impl.set_mulLight(ctx, text)
    local list = map.request_list(text)
    if list then return set_list(ctx, list) end
    local v = map.decode(text)
    if type(v) == "table" and type(v.detail) == "table" and not text:match("^%s*%[") then
        return set_all(ctx, v.detail)
    end
    return err(BAD, "bad request")
end

function impl.get_bridge(ctx, text)
    local b, code = requested_bridge(ctx, text)
    if not b then
        -- It may be one the lease file names that no record knows yet.
        if code == UNKNOWN then discover(ctx); b = requested_bridge(ctx, text) end
        if not b then return err(code, code == BAD and "bad request" or "no such bridge") end
    end
    for _, e in ipairs(survey(ctx)) do
        if e.fixed.id == b.id then return OK, map.encode({ e }) end
    end
    return err(UNKNOWN, "no such bridge")
end

function impl.getlist_bridge(ctx)
    return OK, map.encode(map.arr(survey(ctx)))
end
impl.getscan_bridge = impl.getlist_bridge

function impl.hue_sync_ip_info(ctx)
    local hosts = lease_hosts(ctx)
    plan(ctx, linked_bridges(ctx), hosts)
    discover(ctx, hosts)
    local list = {}
    for _, b in ipairs(linked_bridges(ctx)) do
        if not ctx.at[b.id] then bridge.call(ctx, b, "GET", "/api/config") end
        list[#list + 1] = { id = b.id, ip = b.ip or "" }
    end
    return OK, map.encode({ bridges = map.arr(list) })
end

function impl.link_bridge(ctx, text)
    local b, code = requested_bridge(ctx, text)
    if not b and code == UNKNOWN then discover(ctx); b, code = requested_bridge(ctx, text) end
    if not b then return err(code, code == BAD and "bad request" or "no such bridge") end
    if not b.mac then return err(UNKNOWN, "no such bridge") end
    local host = (store.read(store.paths.hostname) or ""):match("^%s*(.-)%s*$")
    local body = map.encode({ devicetype = map.devicetype(host), generateclientkey = true })
    plan(ctx, { b })
    local answer, why = bridge.call(ctx, b, "POST", "/api", body, { pairing = true })
    if answer == nil then return err(UNREACHABLE, "bridge not reachable: " .. tostring(why)) end
    local etype, desc = map.api_error(answer)
    if etype == 101 then
        return err(NOT_PRESSED, "link button not pressed: press the link button on the bridge, then link again within 30 seconds")
    elseif etype then
        return err(UNREACHABLE, map.error_text(etype, desc))
    end
    local ok = type(answer[1]) == "table" and type(answer[1].success) == "table" and answer[1].success
    if not ok or ok.username == nil then return err(UNREACHABLE, "the bridge gave no key") end
    -- A key of another form is never stored: it would go into the uci file,
    -- request paths and the filter below as it came.
    if not map.is_username(ok.username) or (ok.clientkey ~= nil and not map.is_clientkey(ok.clientkey)) then
        note(ctx, b, "pairing answered a key of a wrong form: not stored")
        return err(UNREACHABLE, "the bridge gave a key of a wrong form: not stored")
    end
    local ck = ok.clientkey
    if not bridge.store_key(ctx, b, ok.username, ck) then
        return err(UNREACHABLE, "the key could not be stored")
    end
    return OK, map.encode({ { fixed = { id = b.id }, detail = { linked = true } } })
end

-- The API refuses to delete a key (since 1.31): it is forgotten here only.
function impl.unlink_bridge(ctx, text)
    local b, code = requested_bridge(ctx, text)
    if not b then return code end
    if not bridge.forget_key(ctx, b) then return UNREACHABLE end
    return OK
end

function impl.startscan_light(ctx)
    plan(ctx, linked_bridges(ctx))
    local started = {}
    for _, b in ipairs(linked_bridges(ctx)) do
        if bridge.keyed(ctx, b, "POST", "/lights", "{}") then started[#started + 1] = b.id end
    end
    store.save_json(store.paths.scan, { bridges = map.arr(started) })
    if #started == 0 then return linked_bridges(ctx)[1] and UNREACHABLE or NOT_LINKED end
    return OK
end

function impl.getscan_light(ctx, _, count)
    local scan = store.load_json(store.paths.scan)
    if type(scan.bridges) ~= "table" then return err(1, "no scan") end
    if type(count) ~= "number" then return err(BAD, "bad request") end
    local scanning, new, asked = false, {}, {}
    for _, id in ipairs(scan.bridges) do
        if ctx.bridges[id] then asked[#asked + 1] = ctx.bridges[id] end
    end
    plan(ctx, asked)
    for _, id in ipairs(scan.bridges) do
        local b = ctx.bridges[id]
        local answer = b and bridge.keyed(ctx, b, "GET", "/lights/new")
        local active, nums = map.new_lights(answer)
        if active then scanning = true end
        local all = #nums > 0 and bridge.keyed(ctx, b, "GET", "/lights")
        if type(all) == "table" and not map.api_error(all) then
            local found = {}
            for _, num in ipairs(nums) do found[num] = true end
            -- Every lamp in the bridge's order, so that the lamps known
            -- before the scan keep the lower ids.
            for _, e in ipairs(fetch_lamps(ctx, b, all) or {}) do
                if found[e.lamp.num] then new[#new + 1] = map.light_fixed(e.rec) end
            end
        end
    end
    if scanning then return OK, map.encode({ scanning = true, new = map.arr({}) }) end
    return OK, map.encode({ scanning = false, new = map.arr(new) })
end

-- No text leaves with a key in it, whatever went wrong on the way.
local scrub = map.scrub
M._scrub = scrub

-- What the files hold, brought into the bounds before anything uses it: a
-- key of another form than the bridges' (planted, or stored before it was
-- checked) is not used, the light id map is cut down to its bounds, and a
-- bridge's name, model and version are kept only in the API's form.
local function settle(ctx)
    lights.prune(ctx.state, os.time())
    for _, b in pairs(ctx.bridges) do
        if b.key and not map.is_username(b.key) then
            b.key, b.clientkey, b.linked, b.badkey = nil, nil, false, true
        end
        if b.clientkey and not map.is_clientkey(b.clientkey) then b.clientkey = nil end
    end
end

local function clean_bridges(ctx)
    for _, b in pairs(ctx.bridges) do
        b.name, b.modelid, b.swversion = map.bridge_texts(b.name, b.modelid, b.swversion)
    end
end

local NOTES_MAX = 8

-- The reasons of a call, on the daemon's standard error (its log on a
-- router: procd hands it to logread), a few lines a call at most.
local function log_notes(notes, secrets)
    for i, t in ipairs(notes) do
        if i > NOTES_MAX then
            io.stderr:write("hueCtrl: ", #notes - NOTES_MAX, " more\n")
            break
        end
        io.stderr:write("hueCtrl: ", scrub(t, secrets), "\n")
    end
end

local ONE_RESULT = { check_id = true, unlink_bridge = true, startscan_light = true }

for name, fn in pairs(impl) do
    M[name] = function(...)
        local args = { n = select("#", ...), ... }
        local secrets, notes = {}, {}
        -- The lock spans the whole call: what it read of the state file and
        -- the uci package is still what it writes back over.
        local ok, code, text = pcall(store.with_lock, function()
            local ctx = bridge.context()
            ctx.notes = notes
            secrets = bridge.secrets(ctx)
            settle(ctx)
            local c, t = fn(ctx, unpack(args, 1, args.n))
            clean_bridges(ctx)
            bridge.save(ctx)
            for _, s in ipairs(bridge.secrets(ctx)) do secrets[#secrets + 1] = s end
            return c, t
        end)
        pcall(log_notes, notes, secrets)
        if not ok then
            -- The files refused, or the lock not had: said as it is.
            local why = type(code) == "table" and code.text or "internal error: " .. tostring(code)
            code, text = BAD, map.encode({ error = why })
        end
        if ONE_RESULT[name] then return code end
        return code, scrub(text or "{}", secrets)
    end
end

return M
