-- Bridge records, their addresses and the checked way to talk to them.
--
-- A bridge is known by its id (its MAC with FFFE in the middle) and MAC,
-- never by its address. Its key lives in its section of the uci package
-- (option mac, option linkKey, option clientKey); what the controller learnt
-- lives in the state file (hued.store): the certificate's fingerprint, the
-- transport ("https" or "http"), the last address that worked, name, model
-- and software version, whether the bridge refused the key.
--
-- Who answers at an address is proven before anything that matters goes
-- there (docs/controller.md, "Identity"):
--   - HTTPS: the certificate's CN is the bridge id, and a root of
--     hue-roots.pem vouches for the certificate or it is the pinned one;
--   - a certificate no root vouches for is pinned at first use, and plain
--     HTTP (only for a bridge that refused port 443 when first met, never
--     after HTTPS once worked) is spoken with the key, only where the
--     neighbour table gives the address the bridge's MAC; pairing too;
--   - a pin is replaced by a certificate the roots vouch for, or by pairing
--     after "unlink" (the user's word that the bridge changed).
local http = require "hued.http"
local map = require "hued.map"
local store = require "hued.store"
local reach = require "hued.reach"

local M = {}

M.CALL_BOUND = 3.5      -- seconds a whole controller call may spend on the network: the daemon
                        -- serves nothing meanwhile, and a request may wait behind one refresh
                        -- (two calls, under 8 s)
M.RETRIES = 4           -- tries of a request answered 429 or 503
M.PACE = 0.1            -- seconds between two light commands to one bridge
M.DOWN = 25             -- seconds later calls leave a bridge that timed out alone (less than the
                        -- daemon's hold of four refreshes, so a short outage never shows)

local CHANGED = "certificate changed: if the bridge was reset or updated, unlink it, " ..
    "press its link button and link it again"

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
        plan = {}, share = 0, touched = {},   -- see M.plan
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
            b.repin = r.repin == true
        end
    end
    table.sort(ctx.order)
    for id, b in pairs(ctx.bridges) do
        -- The id holds the MAC: a record from the state file alone has it too.
        b.mac = b.mac or M.mac_of_id(id)
        b.linked = b.key ~= nil and not b.revoked
    end
end

-- Writes the state file when anything in it changed.
function M.save(ctx)
    local out = {}
    for id, b in pairs(ctx.bridges) do
        if b.mac or b.pin or b.ip then
            out[id] = { mac = b.mac, ip = b.ip, scheme = b.scheme, pin = b.pin, name = b.name,
                        modelid = b.modelid, swversion = b.swversion, revoked = b.revoked or nil,
                        repin = b.repin or nil }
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

-- The MAC a bridge id holds (id[0:6] and id[10:16]), or nil.
function M.mac_of_id(id)
    local a, b = tostring(id):upper():match("^(%x%x%x%x%x%x)FFFE(%x%x%x%x%x%x)$")
    if not a then return nil end
    return ((a .. b):lower():gsub("(%x%x)", ":%1"):sub(2))
end

M.ARP_MAX = 64 * 1024   -- bytes of the neighbour table read (some 800 entries)

-- The neighbour table of the caller's network namespace: the complete
-- entries (flag 0x2) as {ip, mac}. Read anew each time, never from the
-- call's cache of store.lines: the entry that counts is the one the
-- connection just made. (The kernel gives the file no size: bounded reads
-- only.)
function M.neighbours()
    local out = {}
    local text = store.read_bounded(store.paths.arp, M.ARP_MAX) or ""
    for line in text:gmatch("[^\n]+") do
        local ip, flags, mac = line:match("^(%S+)%s+%S+%s+0x(%x+)%s+(%S+)")
        local f = flags and tonumber(flags, 16)
        if f and f % 4 >= 2 and map.is_ipv4(ip) then
            mac = map.norm_mac(mac)
            if mac and mac ~= "00:00:00:00:00:00" then out[#out + 1] = { ip = ip, mac = mac } end
        end
    end
    return out
end

-- Whether the host at addr has bridge b's MAC, as the router sees it.
function M.mac_at(b, addr)
    if not b.mac then return false end
    for _, n in ipairs(M.neighbours()) do
        if n.ip == addr then return n.mac == b.mac end
    end
    return false
end

local function not_its_mac(addr)
    return "the host at " .. addr .. " does not have the bridge's MAC"
end

-- Addresses where bridge b may be, best first: what names its MAC (the DHCP
-- leases, the neighbour table), the last address that worked, then the
-- daemon's lease file (from SSDP and mDNS, which any LAN host can send).
-- Every one is still proven before use.
function M.candidates(b)
    local out, seen = {}, {}
    local function add(ip)
        if map.is_ipv4(ip) and not seen[ip] then seen[ip] = true; out[#out + 1] = ip end
    end
    for _, ip in ipairs(M.leased(b)) do add(ip) end
    if b.mac then
        for _, n in ipairs(M.neighbours()) do if n.mac == b.mac then add(n.ip) end end
    end
    add(b.ip)
    for _, line in ipairs(store.lines(store.paths.lease)) do add(line:match("^%s*(%S+)")) end
    return out
end

-- The addresses the DHCP leases give bridge b's MAC.
function M.leased(b)
    local out = {}
    if not b.mac then return out end
    for _, path in ipairs(store.paths.dhcp) do
        for _, line in ipairs(store.lines(path)) do
            local _, mac, ip = line:match("^%s*(%S+)%s+(%S+)%s+(%S+)")
            if mac and map.norm_mac(mac) == b.mac and map.is_ipv4(ip) then out[#out + 1] = ip end
        end
    end
    return out
end

-- The call's time, shared: plan(ctx, keys) names what the call will ask
-- (bridge ids, "@"..address for a host not yet known), each with an equal
-- share of the call's bound kept for it until it is asked. An exchange may
-- run until the call's deadline less the shares of those not yet asked, so
-- one bridge that stalls never takes another's turn.
function M.plan(ctx, keys)
    ctx.plan, ctx.touched = {}, {}
    local n = 0
    for _, k in ipairs(keys) do
        if not ctx.plan[k] then ctx.plan[k] = true; n = n + 1 end
    end
    ctx.share = n > 0 and (ctx.deadline - http.now()) / n or 0
end

function M.slot(ctx, key)
    ctx.touched[key] = true
    local reserve = 0
    for k in pairs(ctx.plan) do
        if not ctx.touched[k] then reserve = reserve + ctx.share end
    end
    return ctx.deadline - reserve
end

-- The unauthenticated /api/config at addr, over HTTPS (any certificate:
-- nothing secret is sent) or else HTTP. Returns the config table and how it
-- was reached {scheme, fingerprint, cn, vouched}, or nil and why.
function M.probe(ctx, addr, deadline)
    local code, body, info = http.request { host = addr, port = 443, tls = true, method = "GET",
        path = "/api/config", deadline = deadline, check = function() return true end }
    local how = { scheme = "https", fingerprint = info.fingerprint, cn = info.cn, vouched = info.vouched }
    if not code and info.connect_error == "connection refused" then
        code, body = http.request { host = addr, port = 80, method = "GET", path = "/api/config",
            deadline = deadline }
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
end

-- The pin after a certificate passed the check: a vouched one replaces it,
-- an unvouched one is pinned at first use only (the check saw the MAC).
local function keep_pin(b, fp, vouched)
    if vouched or not b.pin then b.pin = fp
    elseif fp ~= b.pin then b.new_pin = fp end
end

-- Makes a record for the bridge answering at addr (from the lease file),
-- once it proved to be the bridge it names: nothing is learnt from a host
-- that only says so.
function M.identify(ctx, addr)
    local cfg, how = M.probe(ctx, addr, M.slot(ctx, "@" .. addr))
    if not cfg then return nil, how end
    local id = cfg.bridgeid:upper()
    if not id:match("^%x+$") or #id ~= 16 then return nil, "not a Hue bridge" end
    local b = ctx.bridges[id] or { id = id, mac = M.mac_of_id(id) }
    if how.scheme == "https" then
        if how.cn ~= id:lower() then return nil, "certificate does not match" end
        if not how.vouched then
            if b.pin and how.fingerprint ~= b.pin then return nil, "certificate does not match" end
            if not b.pin and not M.mac_at(b, addr) then return nil, not_its_mac(addr) end
        end
    else
        if b.scheme == "https" then return nil, "bridge no longer offers HTTPS" end
        if not M.mac_at(b, addr) then return nil, not_its_mac(addr) end
    end
    b = record(ctx, id)
    b.mac = b.mac or M.mac_of_id(id)
    learn(b, cfg)
    b.linked = b.key ~= nil and not b.revoked
    if how.scheme == "https" then keep_pin(b, how.fingerprint, how.vouched); b.new_pin = nil end
    b.scheme = b.scheme or how.scheme
    b.ip = addr
    ctx.at[id] = addr
    ctx.reached[id] = addr
    return b
end

-- Whether a certificate that passed the handshake is bridge b's by what is
-- already known: its CN is the id and a root vouches for it or it is the
-- pinned one. Nothing is learnt here (no pin, no neighbour table): the
-- event listener takes only what this says, and leaves the rest to the
-- module's calls.
function M.cert_known(b, cn, fp, vouched)
    if cn ~= b.id:lower() then return false, "certificate is not the bridge's" end
    if vouched or (b.pin ~= nil and fp == b.pin) then return true end
    return false, b.pin and CHANGED or "no certificate known for the bridge yet"
end

-- The certificate check for bridge b at addr. pairing: the neighbour table
-- must give addr the bridge's MAC whatever the certificate, and after
-- "unlink" a new unvouched certificate is accepted (pinned once the pairing
-- succeeds).
local function https_check(b, addr, pairing)
    local want = b.id:lower()
    return function(cn, fp, vouched)
        if cn ~= want then return false, "certificate is not the bridge's" end
        local known = M.cert_known(b, cn, fp, vouched)
        if (pairing or not known) and not M.mac_at(b, addr) then return false, not_its_mac(addr) end
        if not known and b.pin and not (pairing and b.repin) then return false, CHANGED end
        return true
    end
end

-- One exchange with b at addr with its identity checked. Returns status,
-- body, info (info.proved once the host proved to be b).
local function https_exchange(b, addr, method, path, body, deadline, pairing)
    local code, rbody, info = http.request { host = addr, port = 443, tls = true,
        check = https_check(b, addr, pairing), method = method, path = path, body = body, deadline = deadline }
    if info.proved then
        keep_pin(b, info.fingerprint, info.vouched)
        b.scheme = "https"
    end
    return code, rbody, info
end

local function exchange(ctx, b, addr, method, path, body, deadline, pairing)
    local seen = {}
    local function merge(info)
        seen.proved = seen.proved or info.proved
        seen.timed_out = seen.timed_out or info.timed_out
        return seen
    end
    if b.scheme ~= "http" then
        local code, rbody, info = https_exchange(b, addr, method, path, body, deadline, pairing)
        merge(info)
        -- Plain HTTP only for a bridge never met that has no HTTPS at all.
        if code or not (info.connect_error == "connection refused" and b.scheme == nil and not b.pin) then
            return code, rbody, seen
        end
    end
    -- Plain HTTP: the bridge names itself first, unless it did this call,
    -- and the neighbour table must give the address its MAC at every
    -- connection. A redirect is never followed (it would turn a POST into a
    -- GET): it means the bridge has HTTPS now, which is tried instead, with
    -- its checks, and kept from then on.
    local moved = function()
        if b.scheme ~= "http" then return nil, "the bridge wants HTTPS", seen end
        b.scheme = nil
        local code, rbody, info = https_exchange(b, addr, method, path, body, deadline, pairing)
        merge(info)
        if not code then b.scheme = "http" end
        return code, rbody, seen
    end
    local function its_mac()
        if M.mac_at(b, addr) then return true end
        return false, not_its_mac(addr)
    end
    if ctx.at[b.id] ~= addr then
        local code, cbody, info = http.request { host = addr, port = 80, method = "GET", path = "/api/config",
            deadline = deadline }
        merge(info)
        if not code then return nil, cbody, seen end
        if code >= 300 and code < 400 then return moved() end
        local cfg = map.decode(cbody)
        if code ~= 200 or type(cfg) ~= "table" or tostring(cfg.bridgeid):upper() ~= b.id then
            return nil, "another device answers at the bridge's address", seen
        end
        local ok, why = its_mac()
        if not ok then return nil, "identity: " .. why, seen end
        learn(b, cfg)
        ctx.at[b.id] = addr
    end
    seen.proved = true
    b.scheme = "http"
    local code, rbody, info = http.request { host = addr, port = 80, method = method, path = path, body = body,
        deadline = deadline, check = its_mac }
    merge(info)
    if code and code >= 300 and code < 400 then return moved() end
    if not code then return nil, rbody, seen end
    return code, rbody, seen
end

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

-- A request to bridge b at whichever of its addresses proves to be it, with
-- 429 and 503 retried after a growing pause while its time allows. Stops at
-- the first address that proved to be the bridge: its answer, or its own
-- error. opts.pairing: the pairing request (see https_check); it is also
-- made for a bridge that timed out a moment ago. Returns the decoded
-- answer, or nil and a text for the user.
function M.call(ctx, b, method, path, body, opts)
    local pairing = opts and opts.pairing
    if ctx.failed[b.id] then return nil, ctx.failed[b.id] end
    local down = down_list(ctx)
    local now = http.now()
    if not pairing and type(down[b.id]) == "number" and down[b.id] > now and down[b.id] <= now + M.DOWN then
        return nil, "not reachable (no answer in time a moment ago)"
    end
    local deadline = M.slot(ctx, b.id)
    if deadline <= http.now() then return nil, "no answer in time (not asked: the call's time is used up)" end
    local addrs = ctx.at[b.id] and { ctx.at[b.id] } or M.candidates(b)
    if #addrs == 0 then
        ctx.failed[b.id] = "no address known"
        ctx.unreached[b.id] = ctx.failed[b.id]
        return nil, ctx.failed[b.id]
    end
    local why, timed_out = "not reachable", false
    for _, addr in ipairs(addrs) do
        local proved, answered = false, false
        for try = 1, M.RETRIES do
            local code, rbody, seen = exchange(ctx, b, addr, method, path, body, deadline, pairing)
            proved = proved or seen.proved
            timed_out = timed_out or seen.timed_out
            answered = answered or code ~= nil
            -- A status comes only from a host that proved to be the bridge.
            if code then ctx.reached[b.id] = addr end
            if code == 429 or code == 503 then
                why = "bridge busy"
                local pause = 0.25 * try
                if http.now() + pause >= deadline then break end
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
                if seen.timed_out then why = "no answer in time" end
                break
            end
        end
        -- This is the bridge: what it answered is its own error, and the
        -- other addresses are not it.
        if proved then
            if answered then timed_out = false end
            break
        end
        if http.now() >= deadline then why = "no answer in time"; timed_out = true; break end
    end
    -- A timeout at any address counts: a stale address that refused at the
    -- end must not hide it.
    if timed_out then
        why = "no answer in time"
        down[b.id] = http.now() + M.DOWN
    end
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
    -- The certificate the pairing was made over (after "unlink") is the
    -- bridge's from now on.
    if b.new_pin then b.pin = b.new_pin end
    b.new_pin, b.repin = nil, nil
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
    -- The next pairing may trust a new certificate: the only way a pin that
    -- no root vouches for is replaced.
    b.repin = b.pin ~= nil or nil
    return true
end

return M
