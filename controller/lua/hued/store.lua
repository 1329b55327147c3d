-- Files: where the controller keeps what must outlive one call, and how.
--
-- The daemon loads the module in a fresh Lua state for every call, so
-- everything learnt (pinned certificates, the transport per bridge, the
-- last address that worked, the light id map, a running scan) is in files.
-- Each is replaced whole through "<path>.tmp" and a rename; calls are
-- serialised by the daemon, so one temporary name per file is enough.
local cjson = require "cjson"

local M = {}

M.paths = {
    config = "philips_hue",                   -- uci package: bridge sections with mac, linkKey, clientKey
    confdir = nil,                            -- nil: the uci binding's default (/etc/config)
    state = "/etc/hued-controller.json",      -- per bridge: pin, transport, last address; the light id map
    scan = "/tmp/hued-scan.json",             -- the running light scan
    down = "/tmp/hued-down.json",             -- bridges that timed out, not asked again by the refresh for a while
    unreachable = "/tmp/hued-unreachable.json", -- bridges the log last said cannot be reached (hued.reach)
    lease = "/tmp/huebridge.lease",           -- addresses the daemon found by SSDP, one a line
    dhcp = { "/tmp/udhcpd_br-lan.leases", "/tmp/dhcp.leases" },
    hostname = "/proc/sys/kernel/hostname",
}

function M.read(path)
    local f = io.open(path, "rb")
    if not f then return nil end
    local t = f:read("*a")
    f:close()
    return t
end

-- A JSON object from a file; a missing or broken file gives an empty table
-- (what it held is learnt again from the bridges).
function M.load_json(path)
    local t = M.read(path)
    if not t then return {} end
    local ok, v = pcall(cjson.decode, t)
    if ok and type(v) == "table" then return v end
    return {}
end

function M.write_atomic(path, text)
    local tmp = path .. ".tmp"
    local f = io.open(tmp, "wb")
    if not f then return false end
    local ok = f:write(text)
    ok = f:close() and ok
    if not ok or not os.rename(tmp, path) then
        os.remove(tmp)
        return false
    end
    return true
end

local function same(a, b)
    if type(a) ~= "table" or type(b) ~= "table" then return a == b end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
end

-- Writes only when the content changed (before: the file's text as read):
-- the state file is on flash, and cjson's key order is not stable, so the
-- texts are compared decoded.
function M.save_json(path, value, before)
    if before then
        local ok, old = pcall(cjson.decode, before)
        if ok and same(old, cjson.decode(cjson.encode(value))) then return true end
    end
    return M.write_atomic(path, cjson.encode(value))
end

function M.lines(path)
    local t = M.read(path)
    local out = {}
    if not t then return out end
    for line in t:gmatch("[^\n]+") do out[#out + 1] = line end
    return out
end

return M
