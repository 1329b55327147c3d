-- The event listener's own Lua under a hostile stream, without sockets, TLS
-- or luaposix: the MIPS builds' static Lua has none of them, so this is
-- what scripts/size.sh can measure there (and natively, to compare).
--
--   lua listener_mem.lua MODE [MB [--hold]]   MODE: endless, big, lines; MB: 10
--
-- The bytes go the way an open stream's body goes in hued.events (M.take:
-- the chunked decoder, the event-stream parser, the check of each event's
-- data), in 8 kB chunks of HTTP chunked coding as a bridge sends them.
-- First 1,000 events of a bridge's form, then MB megabytes of:
--   endless  one line that never ends ("data: xxx...");
--   big      one event whose data is one line of MB megabytes, as the
--            simulated bridge's "big" sends it;
--   lines    one event of MB megabytes in data lines of 1 kB, each line
--            within the line bound: the event bound must stop it.
-- Each drop is followed at once by a new stream, as a reconnect gives, so
-- the bounds are met again and again. Prints one line: the events taken,
-- the drops and their reason, and the Lua heap's peak (collectgarbage
-- "count" after each chunk) in kB, over all and before the hostile bytes.
-- With --hold it prints "ready" before the hostile bytes and waits for a
-- line on its standard input, and once done reads that input to the end
-- before it exits, so that its memory can be read from /proc at both points.
local mode, mb, hold = arg[1], tonumber(arg[2] or "10"), arg[3] == "--hold"
if mode ~= "endless" and mode ~= "big" and mode ~= "lines" or not mb or (arg[3] and not hold) then
    io.stderr:write("usage: lua listener_mem.lua endless|big|lines [MB [--hold]]\n")
    os.exit(2)
end

-- Stand-ins for the C modules hued.events and the modules it loads take at
-- load time; none of them is called on the path measured here.
local function stub(name)
    return setmetatable({}, { __index = function(_, k)
        return function() error(name .. "." .. k .. " called in the memory driver", 2) end
    end })
end
for _, name in ipairs { "socket", "socket.http", "ltn12", "ssl", "posix.fcntl", "posix.unistd",
    "posix.sys.stat", "posix.stdlib", "posix.errno", "posix.sys.socket", "uci" } do
    package.preload[name] = function() return stub(name) end
end
package.preload["posix.time"] = function()
    return { CLOCK_MONOTONIC = 1, clock_gettime = function() return { tv_sec = os.time(), tv_nsec = 0 } end }
end

local events = require "hued.events"

local reasons, lines = {}, 0
local L = events.new {
    write = function(line)
        lines = lines + 1
        local why = line:match("%((.-)%)")
        if why then reasons[why] = (reasons[why] or 0) + 1 end
    end,
    send_wake = function(L) L.wakes_sent = L.wakes_sent + 1 end,
    random = function() return 0 end,
}
local ID = "001788FFFE664DE3"
local HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
local s = { id = ID, rec = { id = ID, ip = "192.168.1.10" }, state = "head", at = 0, failures = 0, ignored = 0, since_good = 0 }
local now, drops, peak = 0, 0, 0

local function open()
    events.answered(L, s, now, HEAD, "")
    assert(s.state == "body", "the stream did not open")
end

local function chunk(bytes)
    now = now + 0.01
    if s.state ~= "body" then
        drops = drops + 1
        open()
    end
    events.take(L, s, string.format("%x\r\n", #bytes) .. bytes .. "\r\n", now)
    local kb = collectgarbage("count")
    if kb > peak then peak = kb end
end

-- Cuts text into 8 kB chunks; returns the part too short for one.
local PIECE = 8192
local held = ""
local function send(text, flush)
    held = held .. text
    while #held >= PIECE or (flush and #held > 0) do
        chunk(held:sub(1, PIECE))
        held = held:sub(PIECE + 1)
    end
end

open()
send(": hi\n\n")
local ITEM = '{"id":"3f1c2a9e-1d2b-4c5d-8e9f-0a1b2c3d4e5f","id_v1":"/lights/%d","owner":{"rid":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","rtype":"device"},"type":"light","on":{"on":%s},"dimming":{"brightness":81.1}}'
for n = 1, 1000 do
    send(string.format('id: 1766700000:%d\ndata: [{"creationtime":"2026-12-25T21:00:00Z","data":[%s],"id":"6d0b8c1e-2f3a-4b5c-9d6e-7f8a9b0c1d2e","type":"update"}]\n\n',
        n, string.format(ITEM, n % 20 + 1, n % 2 == 0 and "true" or "false")))
end
send("", true)
local taken, peak_events = L.events, peak

if hold then
    io.stdout:write("ready\n")
    io.stdout:flush()
    io.read("*l")
end

local total, line1k = mb * 1024 * 1024, string.rep("x", 1017) .. "\n"
local sent = 0
if mode == "endless" then
    send("data: ")
elseif mode == "big" then
    send('id: 1766700000:1001\ndata: [{"creationtime":"2026-12-25T21:00:00Z","data":[{"id":"3f1c2a9e","type":"light","metadata":{"name":"')
else
    send("id: 1766700000:1001\n")
end
local xs = string.rep("x", PIECE)
while sent < total do
    if mode == "lines" then
        send("data: " .. line1k)
        sent = sent + 6 + #line1k
    else
        send(xs)
        sent = sent + PIECE
    end
end
if mode == "big" then send('"}}],"id":"6d0b8c1e","type":"update"}]\n\n') end
send("", true)

local why = {}
for k, v in pairs(reasons) do why[#why + 1] = k .. " x" .. v end
table.sort(why)
print(string.format("%s: %d events taken, %d wakes, %d MB hostile, %d drops (%s), Lua heap peak %.0f kB (%.0f kB before the hostile bytes)",
    mode, taken, L.wakes_sent, mb, drops + (s.state == "body" and 0 or 1), table.concat(why, "; "), peak, peak_events))
io.stdout:flush()
if hold then io.read("*a") end
