-- Unit tests of hued.sse: the event-stream framing and the chunked decoder,
-- fed what bridges send and what a hostile peer could. Run: lua5.1
-- controller/tests/test_sse.lua (pure Lua: no C module needed).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. here .. "/../lua/?.lua;" .. package.path

local sse = require "hued.sse"

local check = require("check").check

local function show(v)
    if type(v) ~= "table" then return type(v) == "string" and string.format("%q", v) or tostring(v) end
    local parts = {}
    for _, e in ipairs(v) do
        parts[#parts + 1] = "{id=" .. show(e.id) .. ",event=" .. show(e.event) .. ",data=" .. show(e.data) .. "}"
    end
    return "[" .. table.concat(parts, ",") .. "]"
end

-- Feeds the pieces in turn; returns every event, and the first reason.
local function run(p, pieces)
    local all = {}
    for _, s in ipairs(pieces) do
        local ev, err = p:feed(s)
        if not ev then return all, err end
        for _, e in ipairs(ev) do all[#all + 1] = e end
    end
    return all
end

local BRIDGE = 'id: 1640698743:0\r\ndata: [{"creationtime":"2021-12-28T13:39:03Z","data":[{"id":"a1",'
    .. '"id_v1":"/lights/54","on":{"on":true},"owner":{"rid":"d1","rtype":"device"},"type":"light"}],'
    .. '"id":"c1","type":"update"}]\r\n\r\n'
local BRIDGE_DATA = BRIDGE:match("data: ([^\r]*)")

-- ------------------------------------------------ the framing

local framing = {
    { "a bridge's stream", { ": hi\n\n" .. BRIDGE }, { { id = "1640698743:0", data = BRIDGE_DATA } } },
    { "LF", { "data: a\n\ndata: b\n\n" }, { { data = "a" }, { data = "b" } } },
    { "CR", { "data: a\r\rdata: b\r\r" }, { { data = "a" }, { data = "b" } } },
    { "CRLF", { "data: a\r\n\r\n" }, { { data = "a" } } },
    { "mixed ends", { "data: a\r\ndata: b\rdata: c\n\r\n" }, { { data = "a\nb\nc" } } },
    -- The CR ends the line at once; the LF in the next piece must not make an empty line.
    { "CRLF split across feeds", { "data: a\r", "\ndata: b\r", "\n\r", "\n" }, { { data = "a\nb" } } },
    { "CR at a feed's end, then CR", { "data: a\r", "\r" }, { { data = "a" } } },
    { "LF LF after CR is one empty line", { "data: a\r\n\ndata: b\n\n" }, { { data = "a" }, { data = "b" } } },
    { "comments", { ": hi\n:\n: data: x\n\n" }, {} },
    { "data over several lines", { "data: a\ndata:b\ndata:  c\ndata\n\n" }, { { data = "a\nb\n c\n" } } },
    { "event type, reset after dispatch", { "event: add\ndata: a\n\ndata: b\n\n" },
      { { event = "add", data = "a" }, { data = "b" } } },
    { "id kept across events", { "id: 1:0\ndata: a\n\ndata: b\n\nid: 2:0\ndata: c\n\n" },
      { { id = "1:0", data = "a" }, { id = "1:0", data = "b" }, { id = "2:0", data = "c" } } },
    { "id with NUL ignored", { "id: 1:0\ndata: a\n\nid: 2\0:0\ndata: b\n\n" },
      { { id = "1:0", data = "a" }, { id = "1:0", data = "b" } } },
    { "empty id resets", { "id: 1\ndata: a\n\nid\ndata: b\n\n" }, { { id = "1", data = "a" }, { id = "", data = "b" } } },
    -- No data field: nothing is dispatched; a data field with no value is an event of empty data.
    { "no data not dispatched", { "id: 1\nevent: x\n\n\n\n" }, {} },
    { "empty data dispatched empty", { "data\n\ndata:\n\n" }, { { data = "" }, { data = "" } } },
    { "field without a colon", { "data\ndata\n\n" }, { { data = "\n" } } },
    { "one space dropped, not two", { "data:  x \n\n" }, { { data = " x " } } },
    { "unknown fields and retry ignored", { "retry: 10\nfoo: bar\nDATA: x\ndata: y\n\n" }, { { data = "y" } } },
    { "BOM at the start skipped", { "\239\187\191data: a\n\n" }, { { data = "a" } } },
    { "BOM split across feeds", { "\239", "\187", "\191data: a\n\n" }, { { data = "a" } } },
    { "BOM later kept", { "data: a\n\n\239\187\191data: b\n\n" }, { { data = "a" } } },
    { "BOM twice: the second is a field name", { "\239\187\191\239\187\191data: a\n\n" }, {} },
    { "unfinished event not dispatched", { "data: a\n" }, {} },
    { "empty pieces", { "", "data: a", "", "\n", "", "\n" }, { { data = "a" } } },
}
for _, c in ipairs(framing) do
    local got, err = run(sse.new(), c[2])
    check("framing: " .. c[1], err == nil and show(got) == show(c[3]), show(got) .. " " .. tostring(err))
end

-- Split at every byte position (and fed one byte at a time): the same events.
do
    local stream = ": hi\n\n" .. BRIDGE .. "id: 7\rdata: x\r\rdata: y\n\n\239\187\191\n"
    local whole = show(run(sse.new(), { "\239\187\191" .. stream }))
    for i = 0, #stream + 3 do
        local s = "\239\187\191" .. stream
        local got, err = run(sse.new(), { s:sub(1, i), s:sub(i + 1) })
        check("split at " .. i, err == nil and show(got) == whole, show(got))
    end
    local bytes = {}
    for i = 1, #stream do bytes[i] = stream:sub(i, i) end
    check("byte at a time", show(run(sse.new(), bytes)) == show(run(sse.new(), { stream })))
end

-- last_id: set when a block ends, not by an id line whose event never finished.
do
    local p = sse.new()
    run(p, { "id: 1:0\ndata: a\n\nid: 2:0\n" })
    check("last_id of the finished block", p.last_id == "1:0", tostring(p.last_id))
    run(p, { "\n" })
    check("last_id of an id-only block", p.last_id == "2:0", tostring(p.last_id))
end

-- Bounds: refused at the bound (not before), the parser spent afterwards.
do
    local bounds = {
        { "line at the bound", { line_max = 8 }, { "data: ab\n" }, nil },
        { "line over the bound", { line_max = 8 }, { "data: abc\n" }, "line too long" },
        { "line over the bound unfinished", { line_max = 8 }, { "data:", " abc" }, "line too long" },
        { "line over the bound in pieces", { line_max = 8 }, { "da", "ta", ": ", "ab", "c" }, "line too long" },
        { "comment over the line bound", { line_max = 8 }, { ": 1234567\n" }, "line too long" },
        { "event at the bound", { event_max = 5 }, { "data: ab\ndata: cd\n\n" }, nil },
        { "event over the bound", { event_max = 5 }, { "data: ab\ndata: cde\n" }, "event too large" },
        { "empty data lines count", { event_max = 3 }, { "data\ndata\ndata\ndata\ndata\n" }, "event too large" },
        { "the bound is per event", { event_max = 5 }, { "data: abcde\n\ndata: abcde\n\n" }, nil },
    }
    for _, c in ipairs(bounds) do
        local p = sse.new(c[2])
        local _, err = run(p, c[3])
        check("bound: " .. c[1], err == c[4], tostring(err))
        if c[4] then
            local ev, again = p:feed("\n\ndata: ok\n\n")
            check("bound: " .. c[1] .. ": spent", ev == nil and again == c[4] and p.pending == 0, tostring(again))
        end
    end
end

-- An endless line, 10 MB in 4 kB pieces: refused at the bound, holding about
-- the bound. The time bound is generous: a parser that copies its buffer on
-- every piece needs minutes here.
do
    local p = sse.new()
    local piece = ("x"):rep(4096)
    local t0, err, fed, most = os.clock(), nil, 0, 0
    for _ = 1, 2560 do
        local ev
        ev, err = p:feed(piece)
        if not ev then break end
        fed = fed + #piece
        most = math.max(most, p.pending)
    end
    check("endless line refused", err == "line too long" and fed <= sse.LINE_MAX, tostring(err) .. " after " .. fed)
    check("endless line held at most the bound", most <= sse.LINE_MAX, tostring(most))
    -- A byte at a time, up to the bound: the pieces are merged, not copied each time.
    p = sse.new { line_max = 1048576 }
    for _ = 1, 1048576 do p:feed("x") end
    check("byte-fed line kept", p.pending == 1048576 and #p._line <= 21, p.pending .. " in " .. #p._line)
    local ev = p:feed("\n\n")
    check("byte-fed line then ends", ev and #ev == 0)
    check("endless line time", os.clock() - t0 < 20, tostring(os.clock() - t0))
end

-- ------------------------------------------------ the chunked decoder

local function unchunk(d, pieces)
    local out = {}
    for _, s in ipairs(pieces) do
        local b, err = d:feed(s)
        if not b then return table.concat(out), err end
        out[#out + 1] = b
    end
    return table.concat(out)
end

local BODY = "19\r\n: hi\n\nid: 1:0\ndata: abc\n\n\r\n" .. "4;name=value\r\nwxyz\r\n"
    .. "A ; x\r\n0123456789\r\n" .. "0\r\nX-Trailer: 1\r\n\r\n"
local BODY_OUT = ": hi\n\nid: 1:0\ndata: abc\n\nwxyz0123456789"

do
    local cases = {
        { "sizes in hex, extensions, trailer", { BODY }, BODY_OUT, nil, true },
        { "upper and lower hex, leading zeros", { "000A\r\n0123456789\r\n00000000000000000000001\r\nz\r\n0\r\n\r\n" },
          "0123456789z", nil, true },
        { "bare LF line ends", { "3\nabc\n0\n\n" }, "abc", nil, true },
        { "open stream: no last chunk yet", { "3\r\nabc\r\n" }, "abc", nil, false },
        { "malformed size", { "3\r\nabc\r\n", "zz\r\n" }, "abc", "malformed chunk size" },
        { "empty size line", { "\r\n" }, "", "malformed chunk size" },
        { "negative size", { "-1\r\n" }, "", "malformed chunk size" },
        { "size with junk", { "3x\r\nabc\r\n" }, "", "malformed chunk size" },
        { "size line over its bound", { ("0"):rep(2000) }, "", "malformed chunk size" },
        { "oversized chunk", { "100001\r\n" }, "", "chunk too large" },
        { "size past the float range", { "fffffffffffffffffffff\r\n" }, "", "chunk too large" },
        { "no CRLF after the data", { "3\r\nabc", "d\r\n" }, "abc", "malformed chunk end" },
        { "data after the last chunk", { "0\r\n\r\nHTTP" }, "", "data after the last chunk" },
        { "trailers over their bound", { "0\r\n" .. ("X: y\r\n"):rep(2000) }, "", "trailer too long" },
    }
    for _, c in ipairs(cases) do
        local d = sse.dechunk()
        local got, err = unchunk(d, c[2])
        check("dechunk: " .. c[1], got == c[3] and err == c[4] and (c[5] == nil or d.done == c[5]),
            show(got) .. " " .. tostring(err) .. " done=" .. tostring(d.done))
        if c[4] then
            local b, again = d:feed("3\r\nabc\r\n")
            check("dechunk: " .. c[1] .. ": spent", b == nil and again == c[4])
        end
    end
    -- Split anywhere, in two and a byte at a time: the same payload.
    for i = 0, #BODY do
        local d = sse.dechunk()
        local got, err = unchunk(d, { BODY:sub(1, i), BODY:sub(i + 1) })
        check("dechunk split at " .. i, got == BODY_OUT and err == nil and d.done, show(got) .. tostring(err))
    end
    local bytes = {}
    for i = 1, #BODY do bytes[i] = BODY:sub(i, i) end
    local d = sse.dechunk()
    check("dechunk byte at a time", unchunk(d, bytes) == BODY_OUT and d.done)
    -- A large chunk passes through as it comes, held nowhere.
    d = sse.dechunk()
    local b1 = d:feed("100000\r\n" .. ("y"):rep(1000))
    check("large chunk passed on", #b1 == 1000 and d.pending == 0, tostring(d.pending))
    -- Decoder and parser together: the bridge's event from a chunked body.
    local p, dd = sse.new(), sse.dechunk()
    local body = string.format("%x\r\n%s\r\n", #BRIDGE, BRIDGE)
    local events = {}
    for i = 1, #body, 7 do
        for _, e in ipairs(p:feed(assert(dd:feed(body:sub(i, i + 6))))) do events[#events + 1] = e end
    end
    check("chunked bridge event", #events == 1 and events[1].data == BRIDGE_DATA, show(events))
end

require("check").finish()
