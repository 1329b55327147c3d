-- Which bridges cannot be reached: said in the daemon's log once when one
-- goes down (with the reason) and once when it is back, not only in the
-- replies that happen to ask for it.
--
-- The module runs inside hued, whose standard error procd sends to the
-- system log beside its standard output. These lines go to standard error,
-- so they pass by the daemon's own log filter: its error-only setting keeps
-- them. Every call is a fresh Lua state, so what was said last lives in a
-- runtime file (store.paths.unreachable), beside the down list.
--
-- A bridge counts as reached when it answered at an address it proved to
-- be at (a refusal, a busy answer or a forgotten key included); as down
-- when a call asked it and no address did. A call that did not ask it (the
-- down list's pause, the call's time used up) changes nothing.
local cjson = require "cjson"
local store = require "hued.store"

local M = {}

M.PREFIX = "hueCtrl: "
M.NAME_MAX = 64

-- Where a line goes; nil: nothing is said and nothing remembered. The
-- shell command sets nil: its standard error is the user's terminal, and
-- the daemon's next call says it in the log instead.
M.say = function(line)
    io.stderr:write(line, "\n")
    io.stderr:flush()
end

-- Bridge names and reasons come from the LAN: one line each, printable.
local function clean(text, max)
    text = tostring(text):gsub("[%c\127]", "?")
    if max and #text > max then text = text:sub(1, max) .. "..." end
    return text
end

-- No line leaves with a key in it, whatever a reason carried.
local scrub = require("hued.map").scrub

local function named(b, id)
    local name = b and b.name
    if type(name) == "string" and name ~= "" then
        return "bridge " .. id .. " (" .. clean(name, M.NAME_MAX) .. ")"
    end
    return "bridge " .. id
end

-- After a call: compares what it met (ctx.reached: id -> address,
-- ctx.unreached: id -> why) with what was said before, says each change and
-- keeps the new account. secrets: every stored key.
function M.note(ctx, secrets)
    if not M.say then return end
    if not next(ctx.reached) and not next(ctx.unreached) then return end
    local before = store.read(store.paths.unreachable)
    local ok, down = pcall(cjson.decode, before or "")
    if not ok or type(down) ~= "table" then down = {} end
    local lines = {}
    local ids = {}
    for id in pairs(ctx.unreached) do ids[#ids + 1] = id end
    for id in pairs(ctx.reached) do ids[#ids + 1] = id end
    table.sort(ids)
    for _, id in ipairs(ids) do
        local b = ctx.bridges[id]
        if ctx.reached[id] then
            if down[id] ~= nil then
                down[id] = nil
                lines[#lines + 1] = named(b, id) .. " is reachable again at " .. clean(ctx.reached[id])
            end
        elseif down[id] == nil then
            local why = clean(ctx.unreached[id])
            down[id] = why
            lines[#lines + 1] = named(b, id) .. " cannot be reached: " .. why
        end
    end
    if #lines == 0 then return end
    -- Said only once kept: a file that cannot be written would otherwise
    -- repeat the lines at every call, and the log ring holds little.
    if not store.save_json(store.paths.unreachable, down, before) then return end
    for _, line in ipairs(lines) do M.say(M.PREFIX .. scrub(line, secrets or {})) end
end

return M
