-- The light id map: the daemon's light ids ("1", "2", ...), unique across
-- bridges, each bound for good to one lamp: its bridge id and its Zigbee
-- unique id (or, for a lamp without one, its number on the bridge). So an id
-- survives restarts, re-pairing, address changes and the bridge renumbering
-- its lamps. The map is part of the state file (hued.store); an id is never
-- given to another lamp, also after its lamp left the bridge.
local M = {}

local function key(bridge_id, num, hl)
    if type(hl) == "table" and type(hl.uniqueid) == "string" and hl.uniqueid ~= "" then
        return bridge_id .. "/" .. hl.uniqueid
    end
    return bridge_id .. "/#" .. tostring(num)
end

-- The map entry for lamp num of bridge_id (hl: its API record), made when new.
function M.bind(state, bridge_id, num, hl)
    local k = key(bridge_id, num, hl)
    local rec = state.lights[k]
    if type(rec) ~= "table" or type(rec.id) ~= "string" then
        rec = { id = tostring(state.next_id), bridge = bridge_id }
        state.next_id = state.next_id + 1
        state.lights[k] = rec
    end
    rec.num = tostring(num)
    if type(hl) == "table" then
        rec.name, rec.type, rec.modelid = hl.name, hl.type, hl.modelid
    end
    return rec
end

function M.find(state, id)
    if type(id) ~= "string" then return nil end
    for _, rec in pairs(state.lights) do
        if type(rec) == "table" and rec.id == id then return rec end
    end
    return nil
end

-- Entries of one bridge, in id order.
function M.of_bridge(state, bridge_id)
    local out = {}
    for _, rec in pairs(state.lights) do
        if type(rec) == "table" and rec.bridge == bridge_id and type(rec.id) == "string" then
            out[#out + 1] = rec
        end
    end
    table.sort(out, function(a, b) return (tonumber(a.id) or 0) < (tonumber(b.id) or 0) end)
    return out
end

function M.by_id(a, b)
    local x, y = tonumber(a.fixed.id), tonumber(b.fixed.id)
    if x and y then return x < y end
    return tostring(a.fixed.id) < tostring(b.fixed.id)
end

return M
