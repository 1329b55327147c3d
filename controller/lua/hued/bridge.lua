-- Bridge records, their addresses and the checked way to talk to them.
--
-- A bridge is known by its id (its MAC with FFFE in the middle) and MAC,
-- never by its address. Its key lives in its section of the uci package
-- (option mac, option linkKey, option clientKey); what the controller learnt
-- lives in the state file (hued.store): the certificate pinned at first
-- use, the transport ("https" or "http"), the last address that worked,
-- name, model and software version, whether the bridge refused the key.
--
-- Before a key is sent anywhere, the host at that address proves it is the
-- bridge: over HTTPS by a certificate whose CN is the bridge id and whose
-- fingerprint is the pinned one; over HTTP (only for a bridge that refused
-- port 443 when first met, and never after HTTPS once worked) by its
-- unauthenticated /api/config naming the bridge id.
local http = require "hued.http"
local map = require "hued.map"
local store = require "hued.store"
local reach = require "hued.reach"

local M = {}

M.CALL_BOUND = 6        -- seconds a whole controller call may spend on the network
M.RETRIES = 4           -- tries of a request answered 429 or 503
M.PACE = 0.1            -- seconds between two light commands to one bridge
M.DOWN = 25             -- seconds the refresh leaves a bridge that timed out alone (less than the
                        -- daemon's hold of four refreshes, so a short outage never shows)

local function new_uci()
    local uci = require "uci"
    return uci.cursor(store.paths.confdir)
end

-- One controller call's view: the records, the state file and the clock.
function M.context()
    local ctx = {
        deadline = http.now() + M.CALL_BOUND,
        cfg = new_uci(),
        state_text = store.read_state(),
        bridges = {}, order = {},
        failed = {},      -- bridge id -> why, for this call: not tried again
        at = {},          -- bridge id -> address proven during this call
        last_put = {},    -- bridge id -> time of the last light command
        reached = {},     -- bridge id -> address where it answered in this call (hued.reach)
        unreached = {},   -- bridge id -> why no address answered in this call
    }
    local ok, st = pcall(require("cjson").decode, ctx.state_text or "")
    if not ok or type(st) ~= "table" then st = {} end
    if type(st.bridges) ~= "table" then st.bridges = {} end
    if type(st.lights) ~= "table" then st.lights = {} end
    st.next_id = tonumber(st.next_id) or 1
    ctx.state = st
    M.load(ctx)
    return ctx
end

local function record(ctx, id)
    local b = ctx.bridges[id]
    if not b then
        b = { id = id }
        ctx.bridges[id] = b
        ctx.order[#ctx.order + 1] = id
    end
    return b
end

function M.load(ctx)
    local p = store.paths.config
    ctx.cfg:foreach(p, nil, function(s)
        local mac = map.norm_mac(s.mac)
        local id = mac and map.bridge_id(mac)
        if id and (s[".type"] == "bridge" or s.linkKey ~= nil) then
            local b = record(ctx, id)
            if not b.section then
                b.section, b.mac = s[".name"], mac
                if type(s.linkKey) == "string" and s.linkKey ~= "" then b.key = s.linkKey end
                if type(s.clientKey) == "string" and s.clientKey ~= "" then b.clientkey = s.clientKey end
            end
        end
    end)
    for id, r in pairs(ctx.state.bridges) do
        if type(r) == "table" and type(id) == "string" and id:match("^%x+$") then
            local b = record(ctx, id)
            b.mac = b.mac or map.norm_mac(r.mac)
            b.ip, b.scheme, b.pin = r.ip, r.scheme, r.pin
            b.name, b.modelid, b.swversion = r.name, r.modelid, r.swversion
            b.revoked = r.revoked == true
        end
    end
    table.sort(ctx.order)
    for _, b in pairs(ctx.bridges) do b.linked = b.key ~= nil and not b.revoked end
end

-- Writes the state file when anything in it changed.
function M.save(ctx)
    local out = {}
    for id, b in pairs(ctx.bridges) do
        if b.mac or b.pin or b.ip then
            out[id] = { mac = b.mac, ip = b.ip, scheme = b.scheme, pin = b.pin, name = b.name,
                        modelid = b.modelid, swversion = b.swversion, revoked = b.revoked or nil }
        end
    end
    ctx.state.bridges = out
    store.save_state(ctx.state, ctx.state_text)
    M.save_down(ctx)
    reach.note(ctx, M.secrets(ctx))
end

-- Every stored key, so that no text leaves the module with one in it.
function M.secrets(ctx)
    local s = {}
    for _, b in pairs(ctx.bridges) do
        if b.key then s[#s + 1] = b.key end
        if b.clientkey then s[#s + 1] = b.clientkey end
    end
    return s
end

-- Addresses where bridge b may be, best first: the DHCP leases by its MAC,
-- the daemon's lease file, then the last one that worked.
function M.candidates(b)
    local out, seen = {}, {}
    local function add(ip)
        if map.is_ipv4(ip) and not seen[ip] then seen[ip] = true; out[#out + 1] = ip end
    end
    for _, ip in ipairs(M.leased(b)) do add(ip) end
    for _, line in ipairs(store.lines(store.paths.lease)) do add(line:match("^%s*(%S+)")) end
    add(b.ip)
    return out
end

-- The addresses the DHCP leases give bridge b's MAC.
function M.leased(b)
    local out = {}
    if not b.mac then return out end
    for _, path in ipairs(store.paths.dhcp) do
        for _, line in ipairs(store.lines(path)) do
            local _, mac, ip = line:match("^(%S+) (%S+) (%S+)")
            if mac and map.norm_mac(mac) == b.mac and map.is_ipv4(ip) then out[#out + 1] = ip end
        end
    end
    return out
end

-- The unauthenticated /api/config at addr, over HTTPS (any certificate:
-- nothing secret is sent) or else HTTP. Returns the config table and how it
-- was reached {scheme, fingerprint, cn}, or nil and why.
function M.probe(ctx, addr)
    local code, body, info = http.request { host = addr, port = 443, tls = true, method = "GET",
        path = "/api/config", deadline = ctx.deadline, check = function() return true end }
    local how = { scheme = "https", fingerprint = info.fingerprint, cn = info.cn }
    if not code and info.connect_error == "connection refused" then
        code, body = http.request { host = addr, port = 80, method = "GET", path = "/api/config",
            deadline = ctx.deadline }
        how = { scheme = "http" }
    end
    if code ~= 200 then return nil, code and ("status " .. code) or body end
    local cfg = map.decode(body)
    if type(cfg) ~= "table" or type(cfg.bridgeid) ~= "string" then return nil, "not a Hue bridge" end
    return cfg, how
end

local function learn(b, cfg)
    if type(cfg.name) == "string" then b.name = cfg.name end
    if type(cfg.modelid) == "string" then b.modelid = cfg.modelid end
    if type(cfg.swversion) == "string" then b.swversion = cfg.swversion end
    b.mac = b.mac or map.norm_mac(cfg.mac)
end

-- Makes a record for the bridge answering at addr (from the lease file),
-- unless its certificate contradicts what is pinned for the id it claims.
function M.identify(ctx, addr)
    local cfg, how = M.probe(ctx, addr)
    if not cfg then return nil, how end
    local id = cfg.bridgeid:upper()
    if not id:match("^%x+$") then return nil, "not a Hue bridge" end
    local b = ctx.bridges[id]
    if how.scheme == "https" and how.cn ~= id:lower() then return nil, "certificate does not match" end
    if b and b.pin and how.fingerprint ~= b.pin then return nil, "certificate does not match" end
    if b and b.scheme == "https" and how.scheme ~= "https" then return nil, "bridge no longer offers HTTPS" end
    b = record(ctx, id)
    learn(b, cfg)
    b.linked = b.key ~= nil and not b.revoked
    if how.scheme == "https" then b.pin = b.pin or how.fingerprint end
    b.scheme = b.scheme or how.scheme
    b.ip = addr
    ctx.at[id] = addr
    ctx.reached[id] = addr
    return b
end

local function https_check(b)
    local want = b.id:lower()
    return function(cn, fp)
        if cn ~= want then return false, "certificate is not the bridge's" end
        if b.pin and fp ~= b.pin then return false, "certificate changed" end
        return true
    end
end

-- One exchange with b at addr with its identity checked. Returns status,
-- body; or nil and why.
local function https_exchange(ctx, b, addr, method, path, body)
    local code, rbody, info = http.request { host = addr, port = 443, tls = true, check = https_check(b),
        method = method, path = path, body = body, deadline = ctx.deadline }
    if code then
        if not b.pin then b.pin = info.fingerprint end
        b.scheme = "https"
    end
    return code, rbody, info
end

local function exchange(ctx, b, addr, method, path, body)
    if b.scheme ~= "http" then
        local code, rbody, info = https_exchange(ctx, b, addr, method, path, body)
        if code or not (info.connect_error == "connection refused" and b.scheme == nil) then
            return code, rbody
        end
    end
    -- Plain HTTP: the bridge names itself first, unless it did this call. A
    -- redirect is never followed (it would turn a POST into a GET): it means
    -- the bridge has HTTPS now, which is tried instead, with its checks, and
    -- kept from then on.
    local moved = function()
        if b.scheme ~= "http" then return nil, "the bridge wants HTTPS" end
        b.scheme = nil
        local code, rbody = https_exchange(ctx, b, addr, method, path, body)
        if not code then b.scheme = "http" end
        return code, rbody
    end
    if ctx.at[b.id] ~= addr then
        local code, cbody = http.request { host = addr, port = 80, method = "GET", path = "/api/config",
            deadline = ctx.deadline }
        if not code then return nil, cbody end
        if code >= 300 and code < 400 then return moved() end
        local cfg = map.decode(cbody)
        if code ~= 200 or type(cfg) ~= "table" or tostring(cfg.bridgeid):upper() ~= b.id then
            return nil, "another device answers at the bridge's address"
        end
        learn(b, cfg)
        ctx.at[b.id] = addr
    end
    b.scheme = "http"
    local code, rbody = http.request { host = addr, port = 80, method = method, path = path, body = body,
        deadline = ctx.deadline }
    if code and code >= 300 and code < 400 then return moved() end
    if not code then return nil, rbody end
    return code, rbody
end

-- A request to bridge b at whichever of its addresses proves to be it, with
-- 429 and 503 retried after a growing pause while the call's bound allows.
-- Returns the decoded answer, or nil and a text for the user.
local function down_list(ctx)
    if not ctx.down then
        ctx.down_text = store.read(store.paths.down)
        local ok, v = pcall(require("cjson").decode, ctx.down_text or "")
        ctx.down = ok and type(v) == "table" and v or {}
    end
    return ctx.down
end

function M.save_down(ctx)
    if ctx.down then store.save_json(store.paths.down, ctx.down, ctx.down_text) end
end

function M.call(ctx, b, method, path, body)
    if ctx.failed[b.id] then return nil, ctx.failed[b.id] end
    local down = down_list(ctx)
    local now = http.now()
    if ctx.skip_down and type(down[b.id]) == "number" and down[b.id] > now and down[b.id] <= now + M.DOWN then
        return nil, "not reachable (no answer in time a moment ago)"
    end
    local addrs = ctx.at[b.id] and { ctx.at[b.id] } or M.candidates(b)
    if #addrs == 0 then
        ctx.failed[b.id] = "no address known"
        ctx.unreached[b.id] = ctx.failed[b.id]
        return nil, ctx.failed[b.id]
    end
    local why = "not reachable"
    for _, addr in ipairs(addrs) do
        for try = 1, M.RETRIES do
            local code, rbody = exchange(ctx, b, addr, method, path, body)
            -- A status comes only from a host that proved to be the bridge.
            if code then ctx.reached[b.id] = addr end
            if code == 429 or code == 503 then
                why = "bridge busy"
                local pause = 0.25 * try
                if http.now() + pause >= ctx.deadline then break end
                http.sleep(pause)
            elseif code == 200 then
                ctx.at[b.id] = addr
                b.ip = addr
                down[b.id] = nil
                local v = map.decode(rbody)
                if v == nil then return nil, "bridge answered no JSON" end
                return v
            else
                why = code and ("bridge answered status " .. code) or tostring(rbody)
                break
            end
        end
        if http.now() >= ctx.deadline then why = "no answer in time"; break end
    end
    if why == "timeout" or why == "no answer in time" then down[b.id] = http.now() + M.DOWN end
    ctx.failed[b.id] = why
    if not ctx.reached[b.id] then ctx.unreached[b.id] = why end
    return nil, why
end

-- A request with the bridge's key. A bridge that forgot the key (error 1)
-- is marked revoked and not asked again until it is linked anew.
function M.keyed(ctx, b, method, path, body)
    if not b.key then return nil, "not linked" end
    if b.revoked then return nil, map.error_text(1) end
    local v, why = M.call(ctx, b, method, "/api/" .. b.key .. path, body)
    if v == nil then return nil, why end
    local etype = map.api_error(v)
    if etype == 1 then
        b.revoked, b.linked = true, false
        return nil, map.error_text(1)
    end
    return v
end

-- Waits so that light commands to one bridge keep to about ten a second.
function M.pace(ctx, b)
    local last = ctx.last_put[b.id]
    local wait = last and last + M.PACE - http.now() or 0
    if wait > 0 and http.now() + wait < ctx.deadline then http.sleep(wait) end
    ctx.last_put[b.id] = http.now()
end

-- Stores a new key in the bridge's section (made when it has none); the
-- package is written by the uci binding, through a temporary file.
function M.store_key(ctx, b, key, clientkey)
    local p = store.paths.config
    local sec = b.section
    if not sec then
        sec = "bridge_" .. b.id:lower()
        ctx.cfg:set(p, sec, "bridge")
        ctx.cfg:set(p, sec, "mac", b.mac)
        b.section = sec
    end
    ctx.cfg:set(p, sec, "linkKey", key)
    if clientkey then ctx.cfg:set(p, sec, "clientKey", clientkey) else ctx.cfg:delete(p, sec, "clientKey") end
    if not ctx.cfg:commit(p) then return false end
    b.key, b.clientkey, b.revoked, b.linked = key, clientkey, false, true
    return true
end

function M.forget_key(ctx, b)
    local p = store.paths.config
    if b.section then
        ctx.cfg:delete(p, b.section, "linkKey")
        ctx.cfg:delete(p, b.section, "clientKey")
        if not ctx.cfg:commit(p) then return false end
    end
    b.key, b.clientkey, b.linked, b.revoked = nil, nil, false, false
    return true
end

return M
