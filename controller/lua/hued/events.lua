-- The resident event listener: holds each linked bridge's API v2 event
-- stream and wakes the daemon when a light changed behind its back.
--
-- What it trusts, and why:
--   * the bridge records are the controller's (the uci package and the state
--     file, through hued.bridge), read only, never locked, never written:
--     the module's calls own them. The state file is replaced by rename, so a
--     read sees a whole version. A stream is held only for a bridge that is
--     linked (a key of the bridges' form, not refused), known over HTTPS (the
--     state file has its transport and its certificate) and at an address
--     that worked for the module. Plain-HTTP bridges (the round gen-1) get no
--     stream: they have no API v2, and the key would ride in the clear on a
--     connection that lasts for hours;
--   * who answers is proven as for every request (hued.bridge.cert_known):
--     the certificate's CN is the bridge id and a root vouches for it or it
--     is the pinned one. Nothing is ever pinned here and the neighbour table
--     is never asked: a bridge whose certificate is not known yet gets no
--     stream until the module's calls settle it;
--   * what a stream carries is outside input: framed by hued.sse within its
--     bounds, decoded by cjson in a protected call, read only for the types
--     of its items. Nothing from it is logged, stored or sent on, except
--     the event id, sent back as Last-Event-ID only in the form bridges give.
--   * what it sends the daemon (a datagram "lights <ID>" on the daemon's wake
--     socket) says only which bridge changed; the daemon checks the sender.
--
-- The shape: one process, one Lua state, one socket.select loop, a small
-- state machine per bridge (wait, connect, handshake, send, head, body),
-- every socket non-blocking, the TLS handshake included, and every step
-- bounded in time, so no bridge's stall holds another's stream. At most
-- MAX_STREAMS streams (a home has a few bridges; the rest are left out,
-- noted once). Its memory is bounded by that count and the parser's
-- bounds: a line of 64 KiB, an event of 256 KiB, a response head of 16 KiB.
--
-- Bounds and failures (docs/controller.md, "The event listener"):
--   * a stream that breaks the framing or a bound is dropped; one silent
--     (no complete line) for `silence` seconds is reopened; a partial line or
--     event older than DRIP seconds (a slow drip) is dropped; so is one that
--     sent GARBAGE bytes without one event of the expected form;
--   * every loss is followed by a reconnect after a growing, jittered pause
--     (between half and all of 1, 2, 4, ... 60 s), started afresh once a
--     stream had lived LIVED seconds;
--   * 401/403: the key was refused, no stream with it again until the key
--     changes; 404: no API v2, not asked again for NOV2_WAIT seconds or until
--     the bridge's software version in the state file changes.
local socket = require "socket"
local ssl = require "ssl"
local cjson = require "cjson"
local sse = require "hued.sse"
local http = require "hued.http"
local bridge = require "hued.bridge"
local store = require "hued.store"
local map = require "hued.map"

local M = {}

M.MAX_STREAMS = 8
M.BACKOFF_FIRST = 1      -- seconds: the first pause's upper end, doubled at each failure
M.BACKOFF_MAX = 60
M.LIVED = 60             -- seconds a stream must have lived for the pauses to start afresh
M.NOV2_WAIT = 3600
M.DRIP = 15              -- seconds a line or an event may take to arrive whole
M.GARBAGE = 1024 * 1024  -- bytes a stream may send without one event of the expected form
M.HEAD_MAX = 16 * 1024
M.READ_MAX = 64 * 1024   -- bytes read from one stream before the others get their turn
M.LINE_MAX, M.EVENT_MAX = 65536, 262144
M.COALESCE = 0.2         -- seconds: a burst's datagrams, one at its start and one at its end
M.ID_MAX = 128
M.SILENCE, M.RESCAN = 120, 5
M.WATCHDOG = 30          -- seconds one pass may take before the kernel ends the process
M.WAKE = "/var/run/hued/wake"
M.PATH = "/eventstream/clip/v2"
M.LOG_BURST, M.LOG_EVERY = 20, 5   -- log lines at once, then one every 5 s
M.PREFIX = "hued-events: "

-- ------------------------------------------------ the decisions (pure)

local CONTAINERS = { update = true, add = true, delete = true }
local LIGHT_STATE = { "on", "dimming", "color", "color_temperature" }

-- Whether an event's data wakes the daemon: true or false; nil and why for
-- data of another form than a list of containers (ignored, counted).
function M.wakes(text)
    if type(text) ~= "string" or not text:match("^%s*%[") then return nil, "not a list" end
    local v = map.decode(text)
    if type(v) ~= "table" then return nil, "not JSON" end
    local wake = false
    for _, c in ipairs(v) do
        if type(c) ~= "table" or type(c.type) ~= "string" or type(c.data) ~= "table" then
            return nil, "not a container"
        end
        if CONTAINERS[c.type] then
            for _, item in ipairs(c.data) do
                if type(item) == "table" then
                    if item.type == "zigbee_connectivity" then
                        wake = true
                    elseif item.type == "light" then
                        if c.type ~= "update" then wake = true end
                        for _, k in ipairs(LIGHT_STATE) do
                            if item[k] ~= nil then wake = true end
                        end
                    end
                end
            end
        end
    end
    return wake
end

-- The pause before the next try after `failures` failures in a row (from
-- 1), r uniform in [0, 1): between half and all of 1, 2, 4, ... up to 60 s.
function M.backoff(failures, r)
    local base = math.min(M.BACKOFF_MAX, M.BACKOFF_FIRST * 2 ^ (math.max(failures, 1) - 1))
    return base * (0.5 + 0.5 * r)
end

-- What an answer's status means for the stream.
function M.status(code)
    if code == 200 then return "stream" end
    if code == 401 or code == 403 then return "refused" end
    if code == 404 then return "nov2" end
    return "retry"
end

-- The Last-Event-ID to send back: only an id of the form bridges give
-- ("<seconds>:<n>", or a uuid) goes into the request's head.
function M.resume_id(id)
    if type(id) == "string" and #id > 0 and #id <= M.ID_MAX and not id:find("[^%w%-_:.]") then return id end
    return nil
end

-- What a bridge record needs for a stream: the stream's record, or nil and why.
function M.eligible(b)
    if not b.key then return nil, "not linked" end
    if b.revoked then return nil, "key refused" end
    if not map.is_username(b.key) then return nil, "key of a wrong form" end
    if b.scheme ~= "https" then return nil, b.scheme == "http" and "plain HTTP" or "not known over HTTPS yet" end
    if not b.pin then return nil, "no certificate known yet" end
    if not map.is_ipv4(b.ip) then return nil, "no address known" end
    -- Only a text counts as a software version: anything else would differ
    -- from itself at every look (a new table) and undo the hour's wait.
    local sw = type(b.swversion) == "string" and b.swversion or nil
    return { id = b.id, ip = b.ip, key = b.key, pin = b.pin, swversion = sw }
end

-- The streams the records want: id -> record, the first MAX_STREAMS in id
-- order, and how many were left out.
function M.wanted(bridges)
    local ids = {}
    for id, b in pairs(bridges) do
        if M.eligible(b) then ids[#ids + 1] = id end
    end
    table.sort(ids)
    local out = {}
    for i = 1, math.min(#ids, M.MAX_STREAMS) do out[ids[i]] = M.eligible(bridges[ids[i]]) end
    return out, math.max(0, #ids - M.MAX_STREAMS)
end

-- The changes from the streams held (id -> stream with .rec) to the records
-- wanted: a list of {what, id, why} in id order, what "open", "close" or
-- "reopen" (the address, the key or the pinned certificate changed), and
-- "update" where only the software version changed.
function M.diff(held, want)
    local out = {}
    for id, s in pairs(held) do
        local w = want[id]
        if not w then
            out[#out + 1] = { "close", id, "no longer linked over HTTPS" }
        elseif w.ip ~= s.rec.ip then
            out[#out + 1] = { "reopen", id, "new address " .. w.ip }
        elseif w.key ~= s.rec.key then
            out[#out + 1] = { "reopen", id, "new key" }
        elseif w.pin ~= s.rec.pin then
            out[#out + 1] = { "reopen", id, "new certificate" }
        elseif w.swversion ~= s.rec.swversion then
            out[#out + 1] = { "update", id }
        end
    end
    for id in pairs(want) do
        if not held[id] then out[#out + 1] = { "open", id } end
    end
    table.sort(out, function(a, b) return a[2] < b[2] end)
    return out
end

-- ------------------------------------------------ the log

-- Monotonic: a router's clock jumps when NTP first sets it after boot, and
-- a pause or a silence bound measured on the wall clock would then last
-- years or end at once.
local ptime = require "posix.time"
local function clock()
    local t = ptime.clock_gettime(ptime.CLOCK_MONOTONIC)
    return t.tv_sec + t.tv_nsec / 1e9
end

-- Lines at transitions only, each through the key filter, at most
-- LOG_BURST at once and then one every LOG_EVERY seconds. topic: a line
-- that says what the last line of its topic said is not repeated.
local function new_log(L)
    local tokens, last, dropped = M.LOG_BURST, clock(), 0
    return function(id, text, topic, key)
        if topic then
            if L.said[topic] == key then return end
            L.said[topic] = key
        end
        local now = clock()
        tokens = math.min(M.LOG_BURST, tokens + (now - last) / M.LOG_EVERY)
        last = now
        if tokens < 1 then dropped = dropped + 1; return end
        tokens = tokens - 1
        local line = M.PREFIX .. (id and ("bridge " .. id .. ": ") or "") .. text
        if dropped > 0 then
            line = line .. " (" .. dropped .. " lines left out before this one)"
            dropped = 0
        end
        L.write(map.scrub(line, L.secrets) .. "\n")
    end
end

-- ------------------------------------------------ waking the daemon

local function wake_socket(L)
    if L.wake_fd then return L.wake_fd end
    local ok, psock = pcall(require, "posix.sys.socket")
    if not ok then return nil, "no posix.sys.socket" end
    local fd, err = psock.socket(psock.AF_UNIX, psock.SOCK_DGRAM, 0)
    if not fd then return nil, err end
    local fcntl = require "posix.fcntl"
    fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.FD_CLOEXEC)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.O_NONBLOCK)
    L.psock, L.wake_fd = psock, fd
    return fd
end

-- One datagram now. A daemon that is not there (no socket, not reading)
-- costs the datagram: its 10 s poll still runs.
local function send_wake(L, id)
    local fd, err = wake_socket(L)
    local n
    if fd then
        n, err = L.psock.sendto(fd, "lights " .. id, { family = L.psock.AF_UNIX, path = L.wake })
    end
    L.wakes_sent = L.wakes_sent + 1
    if n then
        if L.wake_failing then L.log(nil, "the daemon's wake socket takes datagrams again"); L.wake_failing = false end
    elseif not L.wake_failing then
        L.wake_failing = true
        L.log(nil, "cannot wake the daemon at " .. L.wake .. " (" .. tostring(err) .. "): it notices changes at its 10 s refresh")
    end
end

-- One datagram from a program that changed something the streams may not
-- tell (the hue command: a pairing, an unlink, a light it switched), so that
-- the daemon refreshes now rather than at its next 10 s refresh. id: the
-- bridge's, or nil. True when the datagram went.
function M.nudge(id, path)
    local L = { wake = path or M.WAKE }
    local fd = wake_socket(L)
    if not fd then return false end
    local n = L.psock.sendto(fd, id and ("lights " .. id) or "lights", { family = L.psock.AF_UNIX, path = L.wake })
    require("posix.unistd").close(fd)
    return n ~= nil
end

-- A change on bridge id: a datagram at once when none went for it within
-- COALESCE seconds, else one when that time is over (the daemon coalesces
-- too: one refresh running and one pending).
function M.wake(L, id, now)
    local w = L.wakes[id]
    if not w then w = {}; L.wakes[id] = w end
    if w.last and now - w.last < M.COALESCE then
        w.pending = true
        return
    end
    w.last, w.pending = now, false
    L.send_wake(L, id)
end

function M.flush_wakes(L, now)
    local next_at
    for id, w in pairs(L.wakes) do
        if w.pending then
            local at = w.last + M.COALESCE
            if now >= at then
                w.last, w.pending = now, false
                L.send_wake(L, id)
            elseif not next_at or at < next_at then
                next_at = at
            end
        end
    end
    return next_at
end

-- ------------------------------------------------ one stream

-- more goes too: a next connection advanced before its connect is done is
-- lost as "Operation already in progress".
local function close_conn(s)
    if s.conn then pcall(function() s.conn:close() end) end
    s.conn, s.parser, s.chunks, s.head, s.out, s.more = nil, nil, nil, nil, nil, false
end

local function is_wait(e) return e == "timeout" or e == "wantread" or e == "wantwrite" end

-- The stream is gone (why, for the log); the next try after the pause. A
-- bridge that fails again the same way is not named again: a stream that
-- opens and breaks at once (a hostile bridge) logs its first round only,
-- until a stream lives LIVED seconds or the reason changes.
local function lost(L, s, now, why)
    local was_open = s.state == "body"
    close_conn(s)
    if s.opened_at and now - s.opened_at >= M.LIVED then
        s.failures, s.flapping, s.last_lost = 0, false, nil
    end
    s.opened_at = nil
    s.failures = s.failures + 1
    s.broken = true
    local pause = M.backoff(s.failures, L.random())
    s.state, s.at, s.waitfor = "wait", now + pause, nil
    if was_open then
        s.flapping = s.failures > 1 and s.last_lost == why
        s.last_lost = why
        if not s.flapping then
            L.log(s.id, string.format("stream lost (%s); again in %.1f s", why, pause))
        end
    elseif s.last_fail ~= why then
        s.last_fail = why
        L.log(s.id, "no stream (" .. why .. "); trying again with growing pauses up to " .. M.BACKOFF_MAX .. " s")
    end
end

local function step_deadline(s, now, bound) s.deadline = now + bound end

local function start(L, s, now)
    local tcp, err = socket.tcp()
    if not tcp then return lost(L, s, now, "socket: " .. tostring(err)) end
    tcp:settimeout(0)
    -- Keepalive finds a peer that vanished without a word; the silence bound
    -- does the rest.
    tcp:setoption("keepalive", true)
    pcall(tcp.setoption, tcp, "tcp-keepidle", 30)
    pcall(tcp.setoption, tcp, "tcp-keepintvl", 10)
    pcall(tcp.setoption, tcp, "tcp-keepcnt", 3)
    s.conn, s.tls = tcp, false
    s.state, s.waitfor = "connect", "w"
    step_deadline(s, now, http.CONNECT)
    local ok, e = tcp:connect(s.rec.ip, 443)
    if ok then return M.advance(L, s, now) end
    if e ~= "timeout" then return lost(L, s, now, "connect: " .. tostring(e)) end
end

local function request_text(s)
    local lines = {
        "GET " .. M.PATH .. " HTTP/1.1",
        "Host: " .. s.rec.ip,
        "hue-application-key: " .. s.rec.key,
        "Accept: text/event-stream",
        "Cache-Control: no-cache",
    }
    local id = M.resume_id(s.last_id)
    if id then lines[#lines + 1] = "Last-Event-ID: " .. id end
    return table.concat(lines, "\r\n") .. "\r\n\r\n"
end

-- The status and whether the body is chunked, from a response head.
local function parse_head(head)
    local code = tonumber(head:match("^HTTP/1%.[01] (%d%d%d)[^\r\n]*\r?\n"))
    if not code then return nil end
    local chunked = false
    for name, value in head:gmatch("\n([^:\r\n]+):[ \t]*([^\r\n]*)") do
        if name:lower() == "transfer-encoding" and value:lower():find("chunked", 1, true) then chunked = true end
    end
    return code, chunked
end

local function on_event(L, s, ev, now)
    local wake, why = M.wakes(ev.data)
    if wake == nil then
        L.ignored = L.ignored + 1
        s.ignored = s.ignored + 1
        return
    end
    s.since_good = 0
    L.events = L.events + 1
    if wake then M.wake(L, s.id, now) end
end

-- Feeds bytes of the body; false once the stream must be dropped (done
-- by the caller with the reason returned).
local function feed_body(L, s, bytes, now)
    if s.chunks then
        local payload, err = s.chunks:feed(bytes)
        if not payload then return false, "chunked framing: " .. tostring(err) end
        bytes = payload
        if s.chunks.done then s.ended = true end
    end
    s.since_good = s.since_good + #bytes
    if bytes == "" then return true end
    local events, err = s.parser:feed(bytes)
    if not events then return false, tostring(err) end
    if s.parser.last_id ~= nil then s.last_id = s.parser.last_id end
    for _, ev in ipairs(events) do on_event(L, s, ev, now) end
    if s.parser.pending == 0 or #events > 0 then s.last_rx = now end
    -- The drip bound is the age of what is held: an event completed here
    -- leaves only bytes that came now.
    if s.parser.pending == 0 then
        s.pending_since = nil
    elseif #events > 0 or not s.pending_since then
        s.pending_since = now
    end
    if s.since_good > M.GARBAGE then return false, "no event of the expected form in " .. M.GARBAGE .. " bytes" end
    return true
end

-- Bytes of an open stream's body: false once they ended it (the stream is
-- then lost, with the reason).
function M.take(L, s, bytes, now)
    local ok, why = feed_body(L, s, bytes, now)
    if not ok then lost(L, s, now, why); return false end
    if s.ended then lost(L, s, now, "the bridge ended the stream"); return false end
    return true
end

local function opened(L, s, now)
    s.state, s.waitfor = "body", "r"
    s.opened_at, s.last_rx, s.pending_since, s.since_good = now, now, nil, 0
    s.parser = sse.new { line_max = M.LINE_MAX, event_max = M.EVENT_MAX }
    L.opened = L.opened + 1
    s.last_fail = nil
    if not s.flapping then L.log(s.id, "stream open at " .. s.rec.ip) end
    -- What changed while the stream was down: the daemon refreshes once.
    if s.broken then M.wake(L, s.id, now) end
end

local function read_some(s)
    local data, err, partial = s.conn:receive(8192)
    if data then return data end
    if is_wait(err) then return partial or "", err end
    return partial or "", err or "closed"
end

-- Takes the stream as far as it goes without waiting.
function M.advance(L, s, now)
    local st = s.state
    if st == "connect" then
        local ok, e = s.conn:connect(s.rec.ip, 443)
        if not ok and e ~= "already connected" then
            if e == "timeout" then return end
            return lost(L, s, now, "connect: " .. tostring(e))
        end
        local ctx, cerr = http.tls_context()
        if not ctx then return lost(L, s, now, "the bridges' root certificates cannot be read (" .. tostring(cerr) .. ")") end
        local conn, werr = ssl.wrap(s.conn, ctx)
        if not conn then return lost(L, s, now, "tls: " .. tostring(werr)) end
        conn:settimeout(0)
        s.conn, s.tls = conn, true
        s.state, s.waitfor = "handshake", "r"
        step_deadline(s, now, http.STEP)
        st = "handshake"
    end
    if st == "handshake" then
        local ok, e = s.conn:dohandshake()
        if not ok then
            if e == "wantread" or e == "timeout" then s.waitfor = "r"; return end
            if e == "wantwrite" then s.waitfor = "w"; return end
            return lost(L, s, now, "tls: " .. tostring(e))
        end
        local cert = s.conn:getpeercertificate()
        local fp = cert and cert:digest("sha256")
        local cn = cert and http.common_name(cert)
        local known, why = bridge.cert_known({ id = s.id, pin = s.rec.pin }, cn, fp, s.conn:getpeerverification() == true)
        if not known then return lost(L, s, now, "identity: " .. why) end
        s.out, s.sent = request_text(s), 0
        s.state, s.waitfor = "send", "w"
        step_deadline(s, now, http.STEP)
        st = "send"
    end
    if st == "send" then
        while s.sent < #s.out do
            local i, e, last = s.conn:send(s.out, s.sent + 1)
            if i then s.sent = i
            elseif is_wait(e) then
                s.sent = last or s.sent
                s.waitfor = e == "wantread" and "r" or "w"
                return
            else
                return lost(L, s, now, "send: " .. tostring(e))
            end
        end
        s.out = nil
        s.head = ""
        s.state, s.waitfor = "head", "r"
        step_deadline(s, now, http.STEP)
        st = "head"
    end
    if st == "head" then
        while true do
            local bytes, e = read_some(s)
            s.head = s.head .. bytes
            local _, stop = s.head:find("\r?\n\r?\n")
            if stop then
                local head, rest = s.head:sub(1, stop), s.head:sub(stop + 1)
                s.head = nil
                M.answered(L, s, now, head, rest)
                if s.state ~= "body" then return end
                break
            end
            if #s.head > M.HEAD_MAX then return lost(L, s, now, "answer's head longer than " .. M.HEAD_MAX .. " bytes") end
            if e then
                if is_wait(e) then s.waitfor = e == "wantwrite" and "w" or "r"; return end
                return lost(L, s, now, "closed before answering")
            end
        end
    end
    if s.state == "body" then
        local got = 0
        while got < M.READ_MAX do
            local bytes, e = read_some(s)
            got = got + #bytes
            if #bytes > 0 and not M.take(L, s, bytes, now) then return end
            if e then
                if is_wait(e) then s.waitfor = e == "wantwrite" and "w" or "r"; return end
                return lost(L, s, now, "closed by the bridge")
            end
        end
        -- More may wait: the loop comes back without waiting.
        s.more = true
    end
end

-- The answer's head is in: a stream, or what its status says.
function M.answered(L, s, now, head, rest)
    local code, chunked = parse_head(head)
    if not code then return lost(L, s, now, "not an HTTP answer") end
    local what = M.status(code)
    if what == "stream" then
        opened(L, s, now)
        s.chunks = chunked and sse.dechunk() or nil
        if rest ~= "" then M.take(L, s, rest, now) end
        return
    end
    close_conn(s)
    s.waitfor = nil
    if what == "refused" then
        s.state, s.refused_key = "refused", s.rec.key
        L.log(s.id, "key refused (status " .. code .. "): no stream with this key until it changes")
    elseif what == "nov2" then
        s.state, s.nov2_sw, s.at = "nov2", s.rec.swversion, now + M.NOV2_WAIT
        L.log(s.id, "no API v2 (status 404): not asked again for an hour or until its software changes")
    else
        s.state = "head"   -- for lost(): not an open stream
        return lost(L, s, now, "status " .. code)
    end
end

-- Timers of one stream: its next try, its step's bound, the silence and
-- drip bounds. Returns when it next needs a look, or nil.
function M.tick(L, s, now)
    local st = s.state
    if st == "wait" then
        if now >= s.at then start(L, s, now) end
    elseif st == "nov2" then
        if now >= s.at then s.state, s.at = "wait", now end
    elseif st == "connect" or st == "handshake" or st == "send" or st == "head" then
        if now >= s.deadline then lost(L, s, now, "no answer in time (" .. st .. ")") end
    elseif st == "body" then
        if now - s.last_rx >= L.silence then
            lost(L, s, now, "silent for " .. L.silence .. " s")
        elseif s.pending_since and now - s.pending_since >= M.DRIP then
            lost(L, s, now, "a line or event took longer than " .. M.DRIP .. " s")
        end
    end
    st = s.state
    if st == "wait" or st == "nov2" then return s.at end
    if st == "connect" or st == "handshake" or st == "send" or st == "head" then return s.deadline end
    if st == "body" then
        local at = s.last_rx + L.silence
        if s.pending_since and s.pending_since + M.DRIP < at then at = s.pending_since + M.DRIP end
        return at
    end
    return nil
end

-- ------------------------------------------------ the records

local function file_id(path)
    local pstat = require "posix.sys.stat"
    local st = pstat.lstat(path)
    if not st then return "-" end
    return table.concat({ st.st_dev, st.st_ino, st.st_size, st.st_mtime }, ":")
end

local function config_path()
    return (store.paths.confdir or "/etc/config") .. "/" .. store.paths.config
end

local function new_stream(id, rec)
    return { id = id, rec = rec, state = "wait", at = 0, failures = 0, ignored = 0, since_good = 0 }
end

-- Rereads the records when either file changed, and opens, closes or
-- reopens streams to match.
function M.rescan(L, now)
    local seen = file_id(config_path()) .. "|" .. file_id(store.paths.state)
    if seen == L.files and now < L.full_at then return end
    L.files, L.full_at = seen, now + 60
    local ok, ctx = pcall(bridge.context)
    if not ok then
        L.log(nil, "the bridge records cannot be read: the streams stay as they are", "records", true)
        return
    end
    L.said.records = nil
    local want, left = M.wanted(ctx.bridges)
    L.secrets = bridge.secrets(ctx)
    if left > 0 then L.log(nil, left .. " linked bridges beyond " .. M.MAX_STREAMS .. " get no stream", "left", left) end
    M.apply(L, M.diff(L.streams, want), want, now)
    ctx = nil
    collectgarbage("collect")
end

function M.apply(L, changes, want, now)
    for _, c in ipairs(changes) do
        local what, id, why = c[1], c[2], c[3]
        local s = L.streams[id]
        if what == "open" then
            L.streams[id] = new_stream(id, want[id])
        elseif what == "close" then
            close_conn(s)
            L.streams[id] = nil
            L.wakes[id] = nil
            L.log(id, "stream closed (" .. why .. ")")
        elseif what == "reopen" then
            local was = s.state == "body"
            close_conn(s)
            s.rec, s.state, s.at, s.failures, s.waitfor = want[id], "wait", now, 0, nil
            s.refused_key = nil
            if was then s.broken = true end
            L.log(id, "stream closed (" .. why .. "), opened again")
        elseif what == "update" then
            s.rec = want[id]
            -- A new software version may bring API v2.
            if s.state == "nov2" and s.nov2_sw ~= s.rec.swversion then s.state, s.at = "wait", now end
        end
    end
end

-- ------------------------------------------------ the loop

function M.new(opts)
    local L = {
        silence = opts.silence or M.SILENCE, rescan_every = opts.rescan or M.RESCAN,
        wake = opts.wake or M.WAKE,
        write = opts.write or function(line) io.stderr:write(line); io.stderr:flush() end,
        random = opts.random or math.random,
        send_wake = opts.send_wake or send_wake,
        streams = {}, wakes = {}, said = {}, secrets = {},
        files = nil, full_at = 0, next_rescan = 0,
        opened = 0, events = 0, ignored = 0, wakes_sent = 0,
    }
    L.log = new_log(L)
    return L
end

-- One pass: the records when due, every stream's timers, the wakes due,
-- one wait on the sockets (at most until the next timer), then every
-- stream that is ready.
function M.pass(L, max_wait)
    local now = clock()
    if now >= L.next_rescan then
        M.rescan(L, now)
        L.next_rescan = now + L.rescan_every
    end
    local next_at = L.next_rescan
    local function sooner(t) if t and t < next_at then next_at = t end end
    local rt, wt, by = {}, {}, {}
    local ready_now = false
    for _, s in pairs(L.streams) do
        sooner(M.tick(L, s, now))
        if s.conn and s.waitfor then
            by[s.conn] = s
            if s.more or (s.tls and s.conn:dirty()) then ready_now = true end
            if s.waitfor == "r" then rt[#rt + 1] = s.conn else wt[#wt + 1] = s.conn end
        end
    end
    sooner(M.flush_wakes(L, now))
    local wait = ready_now and 0 or math.max(0, next_at - now)
    if max_wait and wait > max_wait then wait = max_wait end
    local r, w = socket.select(rt, wt, wait)
    now = clock()
    local ready = {}
    for _, list in ipairs({ r or {}, w or {} }) do
        for _, c in ipairs(list) do if by[c] then ready[by[c]] = true end end
    end
    for c, s in pairs(by) do
        if s.more or (s.tls and s.conn == c and s.conn:dirty()) then ready[s] = true end
    end
    for s in pairs(ready) do
        s.more = false
        if s.conn then M.advance(L, s, now) end
    end
end

-- Every wait of a pass is bounded and every socket non-blocking, yet a C
-- call can still spin where no Lua hook runs: luasec's receive loops without
-- end when its read reports neither bytes nor an error (lunarmodules/luasec#100
-- gives one way: OpenSSL's system error with errno reading 0); seen here in
-- receive, at full CPU, once a bridge's address went away under an open
-- stream. The alarm, armed anew at every pass, then ends the
-- process (SIGALRM's default action) and procd starts it again.
function M.arm_watchdog(seconds)
    require("posix.unistd").alarm(seconds)
end

function M.run(opts)
    local unistd = require "posix.unistd"
    -- Lua 5.1 casts the seed to an int: past 2^31 the cast is undefined (and
    -- in practice one constant, so every respawn would repeat its pauses).
    math.randomseed((os.time() + unistd.getpid() * 65536) % 2147483647)
    local L = M.new(opts)
    L.log(nil, "started (silence " .. L.silence .. " s, records every " .. L.rescan_every .. " s, wake " .. L.wake .. ")")
    while true do
        M.arm_watchdog(M.WATCHDOG)
        M.pass(L, M.WATCHDOG / 3)
    end
end

return M
