-- The bridges' event stream, taken apart: the server-sent-events framing of
-- the EventSource standard (WHATWG) and HTTP/1.1 chunked transfer coding.
--
-- Nothing here is trusted: every byte is the bridge's (or whoever answers at
-- its address), so every buffer has a bound, checked before the bytes are
-- kept, and a stream that breaks the framing or a bound spends its parser for
-- good: the caller drops the stream and opens a new one, it never resyncs.
--
-- Bounds (the module's constants; sse.new{...} and sse.dechunk{...} take
-- others for one instance):
--   LINE_MAX  64 kB  an unfinished line. A bridge sends each container as one
--                    `data:` line; twenty lamps' updates in one container are
--                    about 6 kB, so this is ten times that and what a
--                    listener may hold for an endless line.
--   EVENT_MAX 256 kB the data of one event, over any number of `data:` lines
--                    (each line is bounded above; this bounds their sum).
--   CHUNK_MAX 1 MB   a chunk's declared size. Chunk bytes are passed on as
--                    they come, never held, so this only refuses sizes no
--                    bridge sends (one chunk per event, below EVENT_MAX).
--   SIZE_LINE_MAX 1 kB a chunk-size line with its extensions, and each trailer
--                    line; TRAILER_MAX 8 kB all the trailer lines together.
--
-- The events one piece completes come back together, so the caller's read
-- size bounds their number (a 4 kB read holds at most 2048 events).
--
-- Time is linear in the input: line ends are found with a one-character class
-- from the last position, and an unfinished line or event is kept as a short
-- stack of pieces merged by size (never the whole buffer concatenated again
-- for each piece), so a line fed a byte at a time costs O(n log n) copying.
local M = {}

M.LINE_MAX = 65536
M.EVENT_MAX = 262144
M.CHUNK_MAX = 1048576
M.SIZE_LINE_MAX = 1024
M.TRAILER_MAX = 8192

local BOM = "\239\187\191"

-- A string kept in pieces: each piece is longer than the one above it, so
-- there are at most log2(length) of them and every byte is copied about
-- log2(length) times in all.
local function rope() return { len = 0 } end

local function rope_add(r, s)
    if s == "" then return end
    local n = #r + 1
    r[n] = s
    while n > 1 and #r[n - 1] <= #r[n] do
        r[n - 1] = r[n - 1] .. r[n]
        r[n] = nil
        n = n - 1
    end
    r.len = r.len + #s
end

local function rope_take(r)
    local s = table.concat(r)
    for i = #r, 1, -1 do r[i] = nil end
    r.len = 0
    return s
end

-- ------------------------------------------------------------ the framing

local Parser = {}
Parser.__index = Parser

function M.new(opts)
    opts = opts or {}
    return setmetatable({
        line_max = opts.line_max or M.LINE_MAX,
        event_max = opts.event_max or M.EVENT_MAX,
        last_id = nil,     -- the id of the last event dispatched (or id-only block)
        pending = 0,       -- bytes held: the unfinished line and event (at most line_max + event_max)
        err = nil,
        _line = rope(),
        _data = rope(),    -- the event's data lines, joined by LF
        _has_data = false,
        _id = nil,         -- the last event id buffer (kept across events)
        _event = nil,      -- the event type buffer
        _start = "",       -- bytes at the very start, until a BOM is ruled in or out
        _started = false,
        _after_cr = false, -- the last line ended in CR: an LF first in the next piece belongs to it
    }, Parser)
end

function Parser:_fail(reason)
    self.err = reason
    self._line, self._data = rope(), rope()
    self.pending = 0
    return nil, reason
end

-- An empty line: the block ends. The standard sets the last event id here,
-- not at the `id:` line, so an id whose event never completed is not
-- claimed by a resume.
function Parser:_dispatch(out)
    self.last_id = self._id
    local data = rope_take(self._data)
    local has = self._has_data
    local event = self._event
    self._has_data, self._event = false, nil
    if not has then return end
    out[#out + 1] = { id = self._id, event = event, data = data }
end

function Parser:_line_done(line, out)
    if line == "" then return self:_dispatch(out) end
    local colon = line:find(":", 1, true)
    if colon == 1 then return true end
    local field, value
    if colon then
        field = line:sub(1, colon - 1)
        value = line:sub(colon + 1)
        if value:byte(1) == 32 then value = value:sub(2) end
    else
        field, value = line, ""
    end
    if field == "data" then
        local join = self._has_data and 1 or 0
        if self._data.len + join + #value > self.event_max then return false end
        if join == 1 then rope_add(self._data, "\n") end
        rope_add(self._data, value)
        self._has_data = true
    elseif field == "id" then
        if not value:find("\0", 1, true) then self._id = value end
    elseif field == "event" then
        self._event = value ~= "" and value or nil
    end
    -- "retry" and unknown fields: ignored.
    return true
end

-- Returns the events this piece completed (an array, maybe empty), or nil and
-- a reason; after a reason every later call gives the same.
function Parser:feed(chunk)
    assert(type(chunk) == "string", "sse: feed takes a string")
    if self.err then return nil, self.err end
    if not self._started then
        chunk = self._start .. chunk
        if #chunk < #BOM and BOM:sub(1, #chunk) == chunk then
            self._start = chunk
            self.pending = #chunk
            return {}
        end
        self._start, self._started = nil, true
        if chunk:sub(1, #BOM) == BOM then chunk = chunk:sub(#BOM + 1) end
    end
    local out = {}
    local pos, n = 1, #chunk
    if self._after_cr and n > 0 then
        if chunk:byte(1) == 10 then pos = 2 end
        self._after_cr = false
    end
    while pos <= n do
        local e = chunk:find("[\r\n]", pos)
        if not e then
            if self._line.len + (n - pos + 1) > self.line_max then return self:_fail("line too long") end
            rope_add(self._line, chunk:sub(pos))
            break
        end
        if self._line.len + (e - pos) > self.line_max then return self:_fail("line too long") end
        local line = chunk:sub(pos, e - 1)
        if self._line.len > 0 then
            rope_add(self._line, line)
            line = rope_take(self._line)
        end
        if chunk:byte(e) == 13 then
            if e == n then
                self._after_cr = true
            elseif chunk:byte(e + 1) == 10 then
                e = e + 1
            end
        end
        pos = e + 1
        if self:_line_done(line, out) == false then return self:_fail("event too large") end
    end
    self.pending = self._line.len + self._data.len
    return out
end

-- ------------------------------------------------------------ chunked coding

local Dechunk = {}
Dechunk.__index = Dechunk

function M.dechunk(opts)
    opts = opts or {}
    return setmetatable({
        chunk_max = opts.chunk_max or M.CHUNK_MAX,
        size_line_max = opts.size_line_max or M.SIZE_LINE_MAX,
        trailer_max = opts.trailer_max or M.TRAILER_MAX,
        pending = 0,     -- bytes held: an unfinished size or trailer line
        done = false,    -- the last chunk and its trailers are in
        err = nil,
        _state = "size", -- size, data, data_end, trailer
        _left = 0,       -- bytes of the current chunk still to come
        _line = rope(),
        _trailers = 0,
    }, Dechunk)
end

function Dechunk:_fail(reason)
    self.err = reason
    self._line = rope()
    self.pending = 0
    return nil, reason
end

-- "1a3", "1A3;name=value", "1a3 ;x": hex digits, then whitespace or an
-- extension (not parsed: none is defined for this use).
function Dechunk:_size(line)
    local hex, rest = line:match("^(%x+)(.*)$")
    if not hex or not (rest == "" or rest:match("^[ \t]*;") or rest:match("^[ \t]*$")) then
        return nil, "malformed chunk size"
    end
    hex = hex:match("^0*(.*)$")
    if #hex > 8 then return nil, "chunk too large" end
    local size = hex == "" and 0 or tonumber(hex, 16)
    if size > self.chunk_max then return nil, "chunk too large" end
    return size
end

-- Returns this piece's payload bytes (a string, maybe empty), or nil and a
-- reason; after a reason every later call gives the same.
function Dechunk:feed(piece)
    assert(type(piece) == "string", "sse: feed takes a string")
    if self.err then return nil, self.err end
    local out, pos, n = {}, 1, #piece
    while pos <= n do
        if self.done then return self:_fail("data after the last chunk") end
        local st = self._state
        if st == "data" then
            local take = math.min(self._left, n - pos + 1)
            out[#out + 1] = piece:sub(pos, pos + take - 1)
            pos = pos + take
            self._left = self._left - take
            if self._left == 0 then self._state = "data_end" end
        else
            -- A line: the size line, the CRLF after a chunk's data, or a
            -- trailer. LF ends it; a CR before that LF is dropped.
            local bound = st == "data_end" and 2 or self.size_line_max
            local e = piece:find("\n", pos, true)
            local upto = e and e - 1 or n
            if self._line.len + (upto - pos + 1) > bound then
                return self:_fail(st == "size" and "malformed chunk size"
                    or st == "data_end" and "malformed chunk end" or "trailer too long")
            end
            rope_add(self._line, piece:sub(pos, upto))
            if not e then break end
            pos = e + 1
            local line = rope_take(self._line)
            if line:sub(-1) == "\r" then line = line:sub(1, -2) end
            if st == "size" then
                local size, why = self:_size(line)
                if not size then return self:_fail(why) end
                if size == 0 then
                    self._state = "trailer"
                else
                    self._state, self._left = "data", size
                end
            elseif st == "data_end" then
                if line ~= "" then return self:_fail("malformed chunk end") end
                self._state = "size"
            else
                self._trailers = self._trailers + #line + 2
                if self._trailers > self.trailer_max then return self:_fail("trailer too long") end
                if line == "" then self.done = true end
            end
        end
    end
    self.pending = self._line.len
    return table.concat(out)
end

return M
