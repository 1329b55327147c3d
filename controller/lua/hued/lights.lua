-- The light id map: the daemon's light ids ("1", "2", ...), unique across
-- bridges, each bound for good to one lamp: its bridge id and its Zigbee
-- unique id (or, for a lamp without one, its number on the bridge). So an id
-- survives restarts, re-pairing, address changes and the bridge renumbering
-- its lamps. The map is part of the state file (hued.store).
--
-- An id is never given to another lamp: next_id only grows, also past ids
-- forgotten. The map is bounded, so that no bridge can grow the state file
-- (on flash) or the time of a call without end:
--   - a lamp gone from its bridge for FORGET seconds is forgotten (should it
--     come back, it gets a new id);
--   - a bridge keeps at most PER_BRIDGE entries: beyond, those gone longest
--     are forgotten first;
--   - a bridge gets at most NEW_PER_DAY new ids a day: a bridge that names
--     its lamps anew at every answer gets no more, and its new lamps are left
--     out until the day is over;
--   - a map loaded with more than TOTAL entries (or entries of another form)
--     is cut down on load.
local map = require "hued.map"

local M = {}

M.PER_BRIDGE = 126         -- twice the API's 63 lamps: every lamp present, and as many gone
M.NEW_PER_DAY = 126
M.DAY = 86400
M.FORGET = 30 * 86400
M.TOTAL = 2048
local ID_MAX = 2 ^ 52      -- ids stay exact integers, and at most 16 digits

-- One index per state table, made on first use and dropped when the map
-- changes shape: lookups by id and by bridge are then one step each,
-- however many requests a call has (weak keys: it dies with the state).
local INDEX = setmetatable({}, { __mode = "k" })

local function valid_id(id) return type(id) == "string" and id:match("^[1-9]%d*$") and #id <= 16 end

local function index(state)
    local ix = INDEX[state]
    if ix then return ix end
    ix = { by_id = {}, by_bridge = {} }
    for _, rec in pairs(state.lights) do
        ix.by_id[rec.id] = rec
        local list = ix.by_bridge[rec.bridge]
        if not list then list = {}; ix.by_bridge[rec.bridge] = list end
        list[#list + 1] = rec
    end
    for _, list in pairs(ix.by_bridge) do
        table.sort(list, function(a, b) return tonumber(a.id) < tonumber(b.id) end)
    end
    INDEX[state] = ix
    return ix
end

-- Present lamps first (by id), then those gone, most recently gone first.
-- Entries are {key, rec, n = the id as a number}.
local function keep_first(x, y)
    local a, b = x.rec.gone, y.rec.gone
    if (a == nil) ~= (b == nil) then return a == nil end
    if a and a ~= b then return a > b end
    return x.n < y.n
end

-- Keeps at most max of the entries of list.
local function cut(state, list, max)
    if #list <= max then return end
    table.sort(list, keep_first)
    for i = max + 1, #list do state.lights[list[i].key] = nil end
end

-- Brings a map as loaded into the bounds: entries of another form, ids
-- given twice and lamps gone too long dropped; next_id past every id.
-- Names and models written before they were checked are checked again.
function M.prune(state, now)
    if type(state.lights) ~= "table" then state.lights = {} end
    if type(state.fresh) ~= "table" then state.fresh = {} end
    local holder, by_bridge, count, top = {}, {}, 0, 0
    for k, rec in pairs(state.lights) do
        local ok = type(k) == "string" and type(rec) == "table" and valid_id(rec.id)
            and type(rec.bridge) == "string" and #rec.bridge == 16 and rec.bridge:match("^%x+$")
            and type(rec.num) == "string" and #rec.num <= 5 and rec.num:match("^%d+$")
        if ok then
            -- Earlier files marked a lamp gone with true: gone from now on.
            if rec.gone ~= nil and type(rec.gone) ~= "number" then rec.gone = now end
            if rec.gone and now - rec.gone > M.FORGET then ok = false end
        end
        -- Of two entries with one id, the one of the smaller key stays, every time.
        local other = ok and holder[rec.id]
        if other and other.key < k then ok = false end
        if ok then
            if other then state.lights[other.key] = nil; other.key = nil; count = count - 1 end
            local e = { key = k, rec = rec, n = tonumber(rec.id) }
            holder[rec.id] = e
            count = count + 1
        else
            state.lights[k] = nil
        end
    end
    local all = {}
    for _, e in pairs(holder) do
        if e.key then
            local rec = e.rec
            if e.n > top then top = e.n end
            local list = by_bridge[rec.bridge]
            if not list then list = {}; by_bridge[rec.bridge] = list end
            list[#list + 1] = e
        end
    end
    for _, list in pairs(by_bridge) do
        cut(state, list, M.PER_BRIDGE)
        for i = 1, math.min(#list, M.PER_BRIDGE) do all[#all + 1] = list[i] end
    end
    cut(state, all, M.TOTAL)
    for i = 1, math.min(#all, M.TOTAL) do
        local rec = all[i].rec
        rec.name = map.utf8_cut(rec.name, map.NAME_MAX)
        rec.type, rec.modelid = map.api_text(rec.type), map.api_text(rec.modelid)
    end
    local n = tonumber(state.next_id)
    if not n or n ~= math.floor(n) or n < 1 or n > ID_MAX then n = 1 end
    state.next_id = math.max(n, top + 1)
    for b, q in pairs(state.fresh) do
        if type(q) ~= "table" or type(q.since) ~= "number" or type(q.n) ~= "number" or now - q.since >= M.DAY
                or q.since > now then
            state.fresh[b] = nil
        end
    end
    INDEX[state] = nil
end

local function key(bridge_id, lamp)
    if lamp.uniqueid then return bridge_id .. "/" .. lamp.uniqueid end
    return bridge_id .. "/#" .. lamp.num
end

-- Binds the lamps of one answer of bridge_id (checked by hued.map, in the
-- bridge's order) to their ids, new lamps getting new ids in that order.
-- Two lamps with one uniqueid are told apart by number: the first keeps the
-- uniqueid's entry, the other gets one of its own. Lamps of the bridge not in
-- the answer are marked gone. Returns the records, aligned with lamps (nil
-- for a lamp left out: no new id left today), and notes on what was left out.
function M.bind_all(state, bridge_id, lamps, now)
    local out, notes, used, changed = {}, {}, {}, false
    local q = state.fresh[bridge_id]
    for i, lamp in ipairs(lamps) do
        local k = key(bridge_id, lamp)
        if used[k] then k = k .. "/#" .. lamp.num end
        used[k] = true
        local rec = state.lights[k]
        if not rec then
            if not q then q = { since = now, n = 0 }; state.fresh[bridge_id] = q end
            if q.n >= M.NEW_PER_DAY or state.next_id > ID_MAX then
                notes[#notes + 1] = "lamp " .. lamp.num .. ": no new light id left for this bridge today, left out"
            else
                q.n = q.n + 1
                rec = { id = string.format("%d", state.next_id), bridge = bridge_id }
                state.next_id = state.next_id + 1
                state.lights[k] = rec
                changed = true
            end
        end
        if rec then
            rec.num, rec.gone = lamp.num, nil
            rec.name, rec.type, rec.modelid = lamp.name, lamp.type, lamp.modelid
            out[i] = rec
        end
    end
    if changed then INDEX[state] = nil end
    local present = {}
    for _, rec in pairs(out) do present[rec] = true end
    local list = {}
    for k, rec in pairs(state.lights) do
        if rec.bridge == bridge_id then
            if not present[rec] and not rec.gone then rec.gone = now end
            list[#list + 1] = { key = k, rec = rec, n = tonumber(rec.id) }
        end
    end
    if #list > M.PER_BRIDGE then
        cut(state, list, M.PER_BRIDGE)
        INDEX[state] = nil
    end
    return out, notes
end

function M.find(state, id)
    if type(id) ~= "string" then return nil end
    return index(state).by_id[id]
end

-- Entries of one bridge, in id order.
function M.of_bridge(state, bridge_id)
    local out = {}
    for i, rec in ipairs(index(state).by_bridge[bridge_id] or {}) do out[i] = rec end
    return out
end

function M.by_id(a, b)
    local x, y = tonumber(a.fixed.id), tonumber(b.fixed.id)
    if x and y then return x < y end
    return tostring(a.fixed.id) < tostring(b.fixed.id)
end

return M
