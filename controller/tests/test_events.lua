-- Unit tests of the event listener's decisions (hued.events): which events
-- wake the daemon, the pauses between tries, which records get a stream and
-- what a change of them does, what an answer's status does, and the bounds
-- of an open stream. No sockets: the streams are driven by hand. Run:
-- lua5.1 controller/tests/test_events.lua (from the repository's root, or
-- with LUA_PATH naming controller/lua and platform/lua-uci).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. here .. "/../lua/?.lua;" .. here .. "/../../platform/lua-uci/?.lua;" .. package.path

local cjson = require "cjson"
local events = require "hued.events"

local check = require("check").check

local KEY = "abcdefghijABCDEFGHIJ0123456789abcdefghij"
local KEY2 = "ZYXWVUTSRQzyxwvutsrq9876543210zyxwvutsrq"
local A, B = "001788FFFE664DE3", "ECB5FAFFFE0A1B2C"

-- ------------------------------------------------ which events wake

local function event(ctype, items)
    return cjson.encode({ { creationtime = "2026-12-25T21:00:00Z", id = "c1", type = ctype, data = items } })
end
local function light(members)
    local t = { id = "l1", id_v1 = "/lights/1", owner = { rid = "d1", rtype = "device" }, type = "light" }
    for k, v in pairs(members or {}) do t[k] = v end
    return t
end

for _, c in ipairs({
    { "on", event("update", { light({ on = { on = false } }) }), true },
    { "brightness", event("update", { light({ dimming = { brightness = 81.1 } }) }), true },
    { "colour", event("update", { light({ color = { xy = { x = 0.4, y = 0.4 } } }) }), true },
    { "colour temperature", event("update", { light({ color_temperature = { mirek = 366 } }) }), true },
    { "reachability", event("update", { { id = "z1", id_v1 = "/lights/1", type = "zigbee_connectivity",
        status = "connectivity_issue" } }), true },
    { "a light added", event("add", { light() }), true },
    { "a light deleted", event("delete", { light() }), true },
    { "a light's other members", event("update", { light({ dynamics = { speed = 0.5 } }) }), false },
    { "a group switched", event("update", { { id = "g1", type = "grouped_light", on = { on = true } } }), false },
    { "a button", event("update", { { id = "b1", type = "button", button = { last_event = "short_release" } } }), false },
    { "an error container", event("error", { light({ on = { on = true } }) }), false },
    { "one of two containers", "[" .. event("update", { { type = "motion" } }):sub(2, -2) .. ","
        .. event("update", { light({ on = { on = true } }) }):sub(2, -2) .. "]", true },
    { "items that are no objects", event("update", { 1, "x" }), false },
    { "not JSON", "[{\"type\":", nil },
    { "an object", cjson.encode({ type = "update", data = { light({ on = { on = true } }) } }), nil },
    { "a list of texts", "[\"update\"]", nil },
    { "a container without data", "[{\"type\":\"update\"}]", nil },
    { "nested past cjson's depth", string.rep("[", 5000) .. string.rep("]", 5000), nil },
}) do
    local got = events.wakes(c[2])
    check("wakes: " .. c[1], got == c[3], tostring(got))
end

-- ------------------------------------------------ the pauses

do
    local last_hi = 0
    for n = 1, 12 do
        local base = math.min(60, 2 ^ (n - 1))
        local lo, hi = events.backoff(n, 0), events.backoff(n, 0.999999)
        check("backoff " .. n .. " within [base/2, base]", lo == base / 2 and hi <= base and hi > base * 0.99,
            lo .. " " .. hi)
        check("backoff " .. n .. " grows to 60 s and stays", hi >= last_hi and hi <= 60, hi)
        last_hi = hi
    end
    check("backoff: the first pause is about a second", events.backoff(1, 0.5) == 0.75)
    check("backoff: jittered", events.backoff(5, 0.1) ~= events.backoff(5, 0.9))
end

-- ------------------------------------------------ which records get a stream

local function rec(over)
    local b = { id = A, key = KEY, scheme = "https", pin = "ab12", ip = "192.168.77.10", swversion = "1.66" }
    for k, v in pairs(over or {}) do b[k] = v end
    if over and over.nokey then b.key = nil end
    return b
end

for _, c in ipairs({
    { "linked over HTTPS", rec(), true },
    { "not linked", rec({ nokey = true }), false },
    { "key refused", rec({ revoked = true }), false },
    { "key of a wrong form", rec({ key = "on" }), false },
    { "plain HTTP (gen-1)", rec({ scheme = "http" }), false },
    { "transport unknown", rec({ scheme = false }), false },
    { "no certificate known", rec({ pin = false }), false },
    { "no address", rec({ ip = false }), false },
    { "an address of another form", rec({ ip = "192.168.77.10\r\nX: y" }), false },
}) do
    for k, v in pairs(c[2]) do if v == false then c[2][k] = nil end end
    check("eligible: " .. c[1], (events.eligible(c[2]) ~= nil) == c[3])
end

do
    local many = {}
    for i = 1, events.MAX_STREAMS + 3 do
        local id = string.format("001788FFFE%06X", i)
        many[id] = rec({ id = id })
    end
    local want, left = events.wanted(many)
    local n = 0
    for id in pairs(want) do n = n + 1; check("wanted: the first in id order", id <= string.format("001788FFFE%06X", events.MAX_STREAMS)) end
    check("wanted: bounded", n == events.MAX_STREAMS and left == 3, n .. " " .. left)
end

-- The records' changes, as streams held against records wanted.
local function held(recs)
    local t = {}
    for id, r in pairs(recs) do t[id] = { rec = r } end
    return t
end
local function diff_text(h, w)
    local out = {}
    for _, c in ipairs(events.diff(held(h), w)) do out[#out + 1] = c[1] .. " " .. c[2] end
    return table.concat(out, ", ")
end
local base = events.eligible(rec())
local function with(over)
    local r = events.eligible(rec(over))
    return r
end
for _, c in ipairs({
    { "nothing changed", { [A] = base }, { [A] = base }, "" },
    { "a new link", {}, { [A] = base }, "open " .. A },
    { "an unlink", { [A] = base }, {}, "close " .. A },
    { "a new address", { [A] = base }, { [A] = with({ ip = "192.168.77.20" }) }, "reopen " .. A },
    { "a new key", { [A] = base }, { [A] = with({ key = KEY2 }) }, "reopen " .. A },
    { "a new certificate", { [A] = base }, { [A] = with({ pin = "cd34" }) }, "reopen " .. A },
    { "new software", { [A] = base }, { [A] = with({ swversion = "1.67" }) }, "update " .. A },
    -- A version that is no text (a planted object) is none, every time alike.
    { "a version of another type", { [A] = with({ swversion = { "1.67" } }) }, { [A] = with({ swversion = { "1.67" } }) }, "" },
    { "one of two", { [A] = base, [B] = with({ id = B }) }, { [B] = with({ id = B, ip = "192.168.77.21" }) },
      "close " .. A .. ", reopen " .. B },
}) do
    local got = diff_text(c[2], c[3])
    check("diff: " .. c[1], got == c[4], got)
end

-- ------------------------------------------------ answers and open streams

-- A listener whose datagrams and lines are counted, on a clock of the
-- test's own (the decisions take `now`).
local function listener()
    local L
    L = events.new({ random = function() return 0.5 end, write = function(line) L.lines[#L.lines + 1] = line end,
        send_wake = function(L2, id) L2.sent[#L2.sent + 1] = id end })
    L.lines, L.sent = {}, {}
    return L
end
local function stream(L, r, now)
    events.apply(L, { { "open", A } }, { [A] = r or base }, now or 0)
    local s = L.streams[A]
    s.state = "head"
    return s
end
local HEAD = "HTTP/1.1 %d X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
local function chunk(text) return string.format("%x\r\n%s\r\n", #text, text) end
local UPDATE = "id: 1766696400:%d\ndata: " .. event("update", { light({ on = { on = true } }) }) .. "\n\n"

do -- 200: a stream; what it carries wakes, coalesced; a reopen after a loss wakes once
    local L = listener()
    local s = stream(L)
    events.answered(L, s, 100, HEAD:format(200), chunk(": hi\n\n"))
    check("200: open", s.state == "body" and #L.sent == 0, s.state .. " " .. #L.sent)
    local burst = ""
    for n = 1, 20 do burst = burst .. UPDATE:format(n) end
    events.answered(L, stream(L), 100, HEAD:format(200), chunk(burst))
    check("a burst: one datagram at once", #L.sent == 1, #L.sent)
    check("the last event id kept as given", L.streams[A].last_id == "1766696400:20", tostring(L.streams[A].last_id))
    events.wake(L, A, 100.1)
    check("a burst: nothing more within the window", #L.sent == 1, #L.sent)
    events.flush_wakes(L, 100.1 + events.COALESCE)
    check("a burst: one more at the window's end", #L.sent == 2, #L.sent)

    local L2 = listener()
    local s2 = stream(L2)
    s2.broken = true
    events.answered(L2, s2, 100, HEAD:format(200), chunk(": hi\n\n"))
    check("reopened after a loss: one wake to catch up", #L2.sent == 1, #L2.sent)
end

do -- 401/403: no stream with that key again until it changes
    for _, code in ipairs({ 401, 403 }) do
        local L = listener()
        local s = stream(L)
        events.answered(L, s, 100, HEAD:format(code), "")
        check(code .. ": refused", s.state == "refused" and s.conn == nil, s.state)
        events.apply(L, events.diff(L.streams, { [A] = base }), { [A] = base }, 200)
        check(code .. ": the same key is not tried again", s.state == "refused", s.state)
        local w = { [A] = with({ key = KEY2 }) }
        events.apply(L, events.diff(L.streams, w), w, 300)
        check(code .. ": a new key is tried at once", s.state == "wait" and s.at == 300, s.state)
        check(code .. ": one line, no key in it", #L.lines == 2 and not table.concat(L.lines):find(KEY, 1, true)
            and L.lines[1]:find("key refused", 1, true), table.concat(L.lines))
    end
end

do -- 404: no API v2: asked again after an hour or once the software changed
    local L = listener()
    local s = stream(L)
    events.answered(L, s, 100, HEAD:format(404), "")
    check("404: no API v2", s.state == "nov2" and s.at == 100 + events.NOV2_WAIT, s.state)
    local w = { [A] = with({ swversion = "1.67" }) }
    events.apply(L, events.diff(L.streams, w), w, 200)
    check("404: asked again at new software", s.state == "wait" and s.at == 200, s.state)
end

do -- other statuses: a pause that grows
    local L = listener()
    local s = stream(L)
    local pauses = {}
    for i = 1, 3 do
        events.answered(L, s, 100, HEAD:format(503), "")
        pauses[i] = s.at - 100
        s.state = "head"
    end
    check("503: a growing pause", pauses[1] < pauses[2] and pauses[2] < pauses[3]
        and pauses[1] <= 1, table.concat(pauses, " "))
    check("503: named once", #L.lines == 1, table.concat(L.lines))
end

do -- an open stream's bounds: the parser's, silence, a drip, garbage
    local function opened(L)
        local s = stream(L)
        events.answered(L, s, 100, HEAD:format(200), chunk(": hi\n\n"))
        return s
    end
    local function tick(L, now) return events.tick(L, L.streams[A], now) end
    local L = listener()
    local s = opened(L)
    tick(L, 100 + L.silence - 1)
    check("silence: kept within the bound", s.state == "body", s.state)
    tick(L, 100 + L.silence)
    check("silence: reopened past it", s.state == "wait" and s.at <= 100 + L.silence + 1, s.state)

    s = opened(L)
    events.take(L, s, chunk("id: 1:1\ndata: [{\"type\":\"upd"), 101)
    tick(L, 101 + events.DRIP - 1)
    check("drip: an event under way within the bound", s.state == "body", s.state)
    tick(L, 101 + events.DRIP)
    check("drip: dropped past it", s.state == "wait", s.state)

    for _, c in ipairs({
        { "a line too long", string.rep("x", events.LINE_MAX + 10) },
        { "an event too large", string.rep("data: " .. string.rep("y", 60000) .. "\n", 5) },
        { "garbage", string.rep("x\n", events.GARBAGE / 2 + 10) },
        { "broken chunked framing", "zz\r\n" },
    }) do
        s = opened(L)
        local bytes = c[1] == "broken chunked framing" and c[2] or chunk(c[2])
        events.take(L, s, bytes, 102)
        check("dropped: " .. c[1], s.state == "wait", s.state)
    end

    s = opened(L)
    local ignored = L.ignored
    events.take(L, s, chunk("data: not json\n\ndata: {\"a\":1}\n\n" .. UPDATE:format(1)), 103)
    check("data of another form: ignored and counted, the stream kept",
        s.state == "body" and L.ignored == ignored + 2, s.state .. " " .. L.ignored)
end

do -- a stream closed while more of it waited to be read: its next connection is read only once made
    -- (advanced before the connect completes, it is lost as "Operation already in progress")
    local socket = require "socket"
    local L = listener()
    local s = stream(L)
    events.answered(L, s, 100, "HTTP/1.1 200 OK\r\n\r\n", "")
    s.conn = { receive = function(_, n) return string.rep(":", n - 1) .. "\n" end, close = function() end }
    events.advance(L, s, 101)
    check("a busy stream: more waits", s.state == "body" and s.more == true, s.state)
    local conn = { settimeout = function() end, setoption = function() return 1 end,
        connect = function() return nil, "timeout" end, close = function() end }
    local tcp = socket.tcp
    socket.tcp = function() return conn end
    for _, c in ipairs({
        { "a new address", function()
            local w = { [A] = with({ ip = "192.168.77.20" }) }
            events.apply(L, events.diff(L.streams, w), w, 102)
        end },
        { "a drip", function()
            s.pending_since = 90
            events.tick(L, s, 90 + events.DRIP)
            s.at = 0
        end },
    }) do
        if c[1] == "a drip" then
            s.state, s.conn, s.parser, s.chunks, s.more = "body", conn, require("hued.sse").new(), nil, true
            s.last_rx = 200
        end
        c[2]()
        events.tick(L, s, 300)
        check(c[1] .. ": the new connection waits for its connect", s.state == "connect" and not s.more,
            s.state .. " " .. tostring(s.more))
    end
    socket.tcp = tcp
end

-- ------------------------------------------------ the watchdog

-- A pass stuck in a call that never returns (here a plain loop; in the field
-- a C call) ends the process by SIGALRM within the alarm's time.
do
    local lua = arg and arg[-1] or "lua5.1"
    local t0 = os.time()
    local status = os.execute(lua .. " -e \"package.path = '" .. package.path ..
        "'; require('hued.events').arm_watchdog(1); while true do end\" 2>/dev/null")
    -- Lua 5.1's os.execute gives system()'s wait status: the signal's number,
    -- or the shell's exit status 128 + 14 in its high byte.
    check("the watchdog ends a stuck pass", status == 14 or status == (128 + 14) * 256, tostring(status))
    check("within its time", os.time() - t0 <= 3, tostring(os.time() - t0))
end

require("check").finish()
