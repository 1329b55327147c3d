-- Files: where the controller keeps what must outlive one call, and how.
--
-- The daemon loads the module in a fresh Lua state for every call, so
-- everything learnt (pinned certificates, the transport per bridge, the
-- last address that worked, the light id map, a running scan) is in files.
--
-- Any local user can create names in /tmp before the module opens them: a
-- FIFO freezes whoever opens it, a link redirects a write into any file
-- root may write, a huge file costs its whole size in memory. So:
--   * the module's own runtime files live in a directory of root's (the
--     daemon's user's) own, mode 0700, checked before every call's use;
--   * every file is replaced whole through a temporary made exclusively
--     (mkstemp: O_CREAT|O_EXCL, mode 0600, a unique name, never a link),
--     fsync'd where it lies on flash, then renamed into place;
--   * files others may write (the DHCP leases, the daemon's lease file) are
--     opened only when lstat says regular, without blocking, checked again
--     on the descriptor, read up to a bound, once per call;
--   * a lock in the runtime directory is held across a whole call, so that
--     two users of the module at once never lose each other's writes.
-- Lua's io.open can do none of this: luaposix does it.
local cjson = require "cjson"
local fcntl = require "posix.fcntl"
local unistd = require "posix.unistd"
local pstat = require "posix.sys.stat"
local stdlib = require "posix.stdlib"
local errno = require "posix.errno"
local ptime = require "posix.time"

local M = {}

local RUNDIR = "/var/run/hued"             -- /tmp/run/hued on OpenWrt, where /var/run is root's own

M.paths = {
    config = "philips_hue",                   -- uci package: bridge sections with mac, linkKey, clientKey
    confdir = nil,                            -- nil: the uci binding's default (/etc/config)
    state = "/etc/hued-controller.json",      -- per bridge: pin, transport, last address; the light id map
    rundir = RUNDIR,                          -- the module's runtime files, mode 0700
    scan = RUNDIR .. "/scan.json",            -- the running light scan
    down = RUNDIR .. "/down.json",            -- bridges that timed out, not asked again by later calls for a while
    lock = RUNDIR .. "/lock",                 -- held across every call (with_lock)
    unreachable = RUNDIR .. "/unreachable.json", -- bridges the log last said cannot be reached (hued.reach)
    lease = "/tmp/huebridge.lease",           -- addresses the daemon found by SSDP, one a line
    dhcp = { "/tmp/udhcpd_br-lan.leases", "/tmp/dhcp.leases" },
    hostname = "/proc/sys/kernel/hostname",
    arp = "/proc/net/arp",                    -- the neighbour table (hued.bridge.neighbours)
}

-- Moves the runtime files (scan, down, lock, unreachable) into dir: for tests.
function M.use_rundir(dir)
    M.paths.rundir, M.paths.scan, M.paths.down, M.paths.lock, M.paths.unreachable =
        dir, dir .. "/scan.json", dir .. "/down.json", dir .. "/lock", dir .. "/unreachable.json"
end

-- Bytes read at most from one file. A home router's DHCP leases are some
-- 80 bytes a lease; 128 KiB holds 1,600 of them, and past the bound the
-- rest is left unread (so a 200 MB file costs 128 KiB). The state file is
-- root's own and bounded by the light id map's own bounds; past 4 MiB it is
-- taken for broken, as a file that is no JSON is.
M.LEASE_MAX = 128 * 1024
M.RUN_MAX = 64 * 1024
M.STATE_MAX = 4 * 1024 * 1024

-- Seconds a call waits for the lock another process holds (a call of its
-- own is bounded by hued.bridge.CALL_BOUND; the daemon serialises its own).
M.LOCK_WAIT = 2

local function isreg(mode) return pstat.S_ISREG(mode) ~= 0 end
local function isdir(mode) return pstat.S_ISDIR(mode) ~= 0 end
-- Lua 5.1 has no bit operators; mode bits by arithmetic.
local function bit(mode, b) return math.floor(mode / b) % 2 == 1 end

-- luaposix 33 has no fstat: the descriptor's own entry in /proc says the same.
local fstat = pstat.fstat or function(fd) return pstat.stat("/proc/self/fd/" .. fd) end

-- luaposix exports no O_NOFOLLOW, and its value differs between CPUs
-- (0400000 on x86 and MIPS, 0100000 on ARM and PowerPC). Each candidate is
-- tried on a link in the runtime directory: only O_NOFOLLOW makes opening
-- a link to a regular file fail with ELOOP. 0 when neither does; the
-- lstat before and the fstat after every open still refuse a link, only a
-- link swapped in between is then opened once (and refused).
local nofollow
local function nofollow_flag()
    if nofollow then return nofollow end
    if fcntl.O_NOFOLLOW then nofollow = fcntl.O_NOFOLLOW; return nofollow end
    -- Tried once the runtime directory is known to be ours, not before.
    if not M.checked_rundir then return 0 end
    nofollow = 0
    local fd, target = stdlib.mkstemp(M.paths.rundir .. "/.probe.XXXXXX")
    if not fd then return nofollow end
    unistd.close(fd)
    local link = target .. "-link"
    if unistd.link(target, link, true) == 0 then
        for _, cand in ipairs({ 0x20000, 0x8000 }) do
            local f, _, e = fcntl.open(link, fcntl.O_RDONLY + cand)
            if f then unistd.close(f) elseif e == errno.ELOOP then nofollow = cand; break end
        end
        os.remove(link)
    end
    os.remove(target)
    return nofollow
end
M._nofollow = nofollow_flag

-- ------------------------------------------------ the runtime directory

-- Makes the runtime directory (mode 0700) or checks the one there: a
-- directory, not a link, owned by this process's user, writable by no one
-- else, in a parent only root (or a sticky bit) keeps others from
-- renaming. Anything else is refused and nothing in it is used: on a
-- router /var/run is root's, so only root can have made it. Returns true,
-- or nil and why.
function M.rundir()
    if M.checked_rundir == M.paths.rundir then return true end
    local dir = M.paths.rundir
    local me = unistd.geteuid()
    local parent = dir:match("^(.*)/[^/]+$")
    local ps = pstat.stat(parent ~= "" and parent or "/")
    if not ps then return nil, "runtime directory " .. dir .. ": no parent" end
    if (ps.st_uid ~= 0 and ps.st_uid ~= me) or ((bit(ps.st_mode, 16) or bit(ps.st_mode, 2)) and not bit(ps.st_mode, 512)) then
        return nil, "runtime directory " .. dir .. ": others may write to " .. parent
    end
    local ok, msg, e = pstat.mkdir(dir, 448)   -- 0700
    if not ok and e ~= errno.EEXIST then return nil, "runtime directory " .. tostring(msg) end
    local st = pstat.lstat(dir)
    local why
    if not st then why = "gone"
    elseif not isdir(st.st_mode) then why = "not a directory"
    elseif st.st_uid ~= me then why = "owned by uid " .. st.st_uid .. ", not " .. me
    elseif bit(st.st_mode, 16) or bit(st.st_mode, 2) then why = "writable by others"
    end
    if why then
        return nil, "runtime directory " .. dir .. " refused (" .. why .. "): remove it, the controller makes its own"
    end
    M.checked_rundir = dir
    return true
end

-- ------------------------------------------------ reading

-- The open descriptor of path when it is a regular file, else nil and why
-- ("missing" when there is nothing there). A FIFO or a device is never
-- opened; a file swapped for another between the lstat and the open is
-- refused by its inode.
local function open_regular(path)
    local st = pstat.lstat(path)
    if not st then return nil, "missing" end
    if not isreg(st.st_mode) then return nil, "not a regular file" end
    local fd, msg = fcntl.open(path, fcntl.O_RDONLY + fcntl.O_NONBLOCK + fcntl.O_CLOEXEC + nofollow_flag())
    if not fd then return nil, tostring(msg) end
    local fs = fstat(fd)
    if not fs or fs.st_dev ~= st.st_dev or fs.st_ino ~= st.st_ino or not isreg(fs.st_mode) then
        unistd.close(fd)
        return nil, "replaced while opened"
    end
    return fd, fs
end

-- At most max bytes from the start of a regular file: the text and whether
-- the file held more. nil and why when it is missing or not a regular file.
function M.read_bounded(path, max)
    local fd, fs = open_regular(path)
    if not fd then return nil, fs end
    local parts, got = {}, 0
    while got < max do
        local chunk = unistd.read(fd, math.min(max - got, 65536))
        if not chunk or chunk == "" then break end
        parts[#parts + 1] = chunk
        got = got + #chunk
    end
    local more = got >= max and fs.st_size > got
    unistd.close(fd)
    return table.concat(parts), more
end

-- Files that are root's own (the state file, the runtime files): whole, or
-- nil when missing, not regular or past max (taken for broken).
function M.read(path, max)
    local text, more = M.read_bounded(path, max or M.RUN_MAX)
    if not text or more then return nil end
    return text
end

function M.read_state() return M.read(M.paths.state, M.STATE_MAX) end

-- A JSON object from a file; a missing or broken file gives an empty table
-- (what it held is learnt again from the bridges).
function M.load_json(path)
    local t = M.read(path)
    if not t then return {} end
    local ok, v = pcall(cjson.decode, t)
    if ok and type(v) == "table" then return v end
    return {}
end

-- The lines of a file others may write (the leases): its first LEASE_MAX
-- bytes, the line cut there dropped. Within a call each file is read once.
local call_cache
function M.lines(path)
    if call_cache and call_cache[path] then return call_cache[path] end
    local out = {}
    local t, more = M.read_bounded(path, M.LEASE_MAX)
    if t then
        if more then t = t:match("^(.*)\n") or "" end
        for line in t:gmatch("[^\n]+") do out[#out + 1] = line end
    end
    if call_cache then call_cache[path] = out end
    return out
end

-- ------------------------------------------------ writing

local function fsync_dir(dir)
    local fd = fcntl.open(dir, fcntl.O_RDONLY + fcntl.O_CLOEXEC)
    if fd then unistd.fsync(fd); unistd.close(fd) end
end

-- Replaces path whole: a temporary beside it made by mkstemp (exclusive,
-- mode 0600, a name no one can guess beforehand), written, fsync'd when
-- sync (flash: the state file), renamed over path. rename replaces a link
-- at path, never what it points to. False when anything failed; the old
-- file is then untouched.
function M.write_atomic(path, text, sync)
    local dir, base = path:match("^(.*)/([^/]+)$")
    if not dir then dir, base = ".", path end
    local fd, tmp = stdlib.mkstemp((dir ~= "" and dir or "") .. "/." .. base .. ".XXXXXX")
    if not fd then return false end
    fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.FD_CLOEXEC)
    local ok, off = true, 1
    while off <= #text do
        local n = unistd.write(fd, text:sub(off, off + 65535))
        if not n or n <= 0 then ok = false; break end
        off = off + n
    end
    if ok and sync then ok = unistd.fsync(fd) == 0 end
    ok = unistd.close(fd) == 0 and ok
    if not ok or not os.rename(tmp, path) then
        os.remove(tmp)
        return false
    end
    if sync then fsync_dir(dir ~= "" and dir or "/") end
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
function M.save_json(path, value, before, sync)
    if before then
        local ok, old = pcall(cjson.decode, before)
        if ok and same(old, cjson.decode(cjson.encode(value))) then return true end
    end
    return M.write_atomic(path, cjson.encode(value), sync)
end

function M.save_state(value, before) return M.save_json(M.paths.state, value, before, true) end

-- ------------------------------------------------ the lock

local held = 0

local function sleep(s)
    ptime.nanosleep({ tv_sec = math.floor(s), tv_nsec = math.floor((s % 1) * 1e9) })
end

-- Runs fn(...) holding the controller's lock: an fcntl write lock on the
-- lock file in the runtime directory, taken within LOCK_WAIT seconds or
-- not at all (an error {text = why} is raised, fn does not run). Whatever
-- fn reads and writes of the state file and the uci package is then one
-- step no other process's call interleaves with; the DHCP and lease files
-- are read once within it. Nested calls in one Lua state share the hold.
-- fcntl locks belong to the process: two Lua states of one process do not
-- exclude each other, and closing any descriptor of the lock file in this
-- process drops the lock (only this code opens it).
function M.with_lock(fn, ...)
    if held > 0 then
        held = held + 1
        local r = { pcall(fn, ...) }
        held = held - 1
        if not r[1] then error(r[2], 0) end
        return unpack(r, 2, table.maxn(r))
    end
    -- Checked at every hold, not once per Lua state: a long-lived user of the
    -- module sees a directory swapped since.
    M.checked_rundir = nil
    local ok, why = M.rundir()
    if not ok then error({ text = why }, 0) end
    local fd, msg = fcntl.open(M.paths.lock, fcntl.O_RDWR + fcntl.O_CREAT + fcntl.O_CLOEXEC + nofollow_flag(), 384)
    if not fd then error({ text = "the controller's lock " .. M.paths.lock .. ": " .. tostring(msg) }, 0) end
    local until_t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
    until_t = until_t.tv_sec + until_t.tv_nsec / 1e9 + M.LOCK_WAIT
    local lk = { l_type = fcntl.F_WRLCK, l_whence = unistd.SEEK_SET, l_start = 0, l_len = 0 }
    while fcntl.fcntl(fd, fcntl.F_SETLK, lk) ~= 0 do
        local now = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
        if now.tv_sec + now.tv_nsec / 1e9 >= until_t then
            unistd.close(fd)
            error({ text = "the controller is busy: another call has held its lock for " .. M.LOCK_WAIT .. " s" }, 0)
        end
        sleep(0.02)
    end
    held, call_cache = 1, {}
    local r = { pcall(fn, ...) }
    held, call_cache = 0, nil
    unistd.close(fd)
    if not r[1] then error(r[2], 0) end
    return unpack(r, 2, table.maxn(r))
end

return M
