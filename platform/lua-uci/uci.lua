-- Stand-in for the router's uci Lua binding, for machines without it: the
-- part of its cursor API the controller module uses (cursor, get, get_all,
-- foreach, set, delete, commit). Put it on LUA_PATH only where the real
-- binding is absent; the real one wins on a router.
--
-- Changes live in the cursor until commit, which rewrites the whole package
-- file through a temporary file (made exclusively, mode 0600, by luaposix's
-- mkstemp) and a rename, so a reader sees the old file or the new one.
--
-- A package whose file cannot be read or parsed is never loaded, as with
-- libuci: get and get_all answer nil and the error, foreach false, set,
-- delete and commit false and the error, and the file is left as it is.
-- (Rewriting it from what little could be read would lose every section the
-- parser never reached.) Unlike libuci, set on a package with no file at
-- all starts it.
local M = {}

local cursor = {}
cursor.__index = cursor

local function valid_name(s) return type(s) == "string" and s:match("^[%w_]+$") ~= nil end

-- Words of one line: quotes and backslashes as uci reads them, "#" outside
-- quotes ends the line. Returns nil on an unterminated quote (libuci lets a
-- quote run on over lines; this reader refuses such a file).
local function words(line)
    local out, i, n = {}, 1, #line
    while i <= n do
        local c = line:sub(i, i)
        if c == " " or c == "\t" or c == "\r" then
            i = i + 1
        elseif c == "#" then
            break
        else
            local w = {}
            while i <= n do
                c = line:sub(i, i)
                if c == "'" then
                    local j = line:find("'", i + 1, true)
                    if not j then return nil end
                    w[#w + 1] = line:sub(i + 1, j - 1)
                    i = j + 1
                elseif c == '"' then
                    i = i + 1
                    while true do
                        if i > n then return nil end
                        c = line:sub(i, i)
                        if c == "\\" and i < n then
                            w[#w + 1] = line:sub(i + 1, i + 1); i = i + 2
                        elseif c == '"' then
                            i = i + 1; break
                        else
                            w[#w + 1] = c; i = i + 1
                        end
                    end
                elseif c == "\\" and i < n then
                    w[#w + 1] = line:sub(i + 1, i + 1); i = i + 2
                elseif c == " " or c == "\t" or c == "\r" or c == "#" then
                    break
                else
                    w[#w + 1] = c; i = i + 1
                end
            end
            out[#out + 1] = table.concat(w)
        end
    end
    return out
end

local function djb2(s)
    local h = 5381
    for i = 1, #s do h = (h * 33 + s:byte(i)) % 4294967296 end
    return (h % 2147483648) % 65536
end

-- A package: { order = {section names}, sections = {name = {type, anonymous, options = {}, order = {}}} };
-- else nil, the reason in libuci's words where it has them, and the line.
local function parse(text)
    local pkg = { order = {}, sections = {} }
    local cur
    local lineno = 0
    for line in (text .. "\n"):gmatch("([^\n]*)\n") do
        lineno = lineno + 1
        local w = words(line)
        if not w then return nil, "unterminated quote", lineno end
        local kw = w[1]
        if kw == "config" or kw == "c" then
            local stype, name = w[2], w[3]
            if not stype then return nil, "insufficient arguments", lineno end
            local anonymous = name == nil
            if anonymous then
                name = string.format("cfg%02x%04x", #pkg.order + 1, djb2(stype))
            elseif not valid_name(name) then
                return nil, "invalid character in name field", lineno
            end
            cur = pkg.sections[name]
            if not cur then
                cur = { type = stype, anonymous = anonymous, options = {}, order = {} }
                pkg.sections[name] = cur
                pkg.order[#pkg.order + 1] = name
            end
        elseif kw == "option" or kw == "o" or kw == "list" or kw == "l" then
            if not cur then return nil, "option/list command found before the first section", lineno end
            local oname, value = w[2], w[3] or ""
            if not valid_name(oname) then return nil, "invalid character in name field", lineno end
            local islist = kw == "list" or kw == "l"
            local old = cur.options[oname]
            if old == nil then
                if islist or value ~= "" then cur.order[#cur.order + 1] = oname end
            end
            if islist then
                if type(old) ~= "table" then old = {} end
                old[#old + 1] = value
                cur.options[oname] = old
            elseif value ~= "" or old ~= nil then
                cur.options[oname] = value
            end
        elseif kw ~= nil and kw ~= "package" and kw ~= "p" then
            return nil, "invalid command", lineno
        end
    end
    return pkg
end

local function quote(v) return "'" .. tostring(v):gsub("'", "'\\''") .. "'" end

local function serialise(pkg)
    local out = {}
    for _, name in ipairs(pkg.order) do
        local s = pkg.sections[name]
        if s then
            out[#out + 1] = ""
            out[#out + 1] = "config " .. s.type .. (s.anonymous and "" or " " .. quote(name))
            for _, o in ipairs(s.order) do
                local v = s.options[o]
                if type(v) == "table" then
                    for _, item in ipairs(v) do out[#out + 1] = "\tlist " .. o .. " " .. quote(item) end
                elseif v ~= nil then
                    out[#out + 1] = "\toption " .. o .. " " .. quote(v)
                end
            end
        end
    end
    out[#out + 1] = ""
    return table.concat(out, "\n")
end

function M.cursor(confdir)
    return setmetatable({ confdir = confdir or "/etc/config", pkgs = {} }, cursor)
end

-- The package, loaded on first use; else nil, the error in libuci's words
-- and whether the package merely has no file.
function cursor:_pkg(config)
    if not valid_name(config) then return nil, "uci: Invalid argument" end
    local p = self.pkgs[config]
    if p then return p end
    local f, why, errno = io.open(self.confdir .. "/" .. config, "r")
    if not f then
        if errno == 2 then return nil, "uci: Entry not found", true end
        return nil, "uci: I/O error (" .. tostring(why) .. ")"
    end
    local text = f:read("*a")
    f:close()
    local reason, lineno
    p, reason, lineno = parse(text or "")
    if not p then
        return nil, string.format("uci: Parse error (%s) at line %d", reason, lineno)
    end
    self.pkgs[config] = p
    return p
end

function cursor:get(config, section, option)
    local p, err = self:_pkg(config)
    if not p then return nil, err end
    local s = type(section) == "string" and p.sections[section]
    if not s then return nil end
    if option == nil then return s.type end
    return s.options[option]
end

local function view(name, s, index)
    local t = { [".name"] = name, [".type"] = s.type, [".anonymous"] = s.anonymous, [".index"] = index }
    for k, v in pairs(s.options) do t[k] = v end
    return t
end

function cursor:get_all(config, section)
    local p, err = self:_pkg(config)
    if not p then return nil, err end
    local s = type(section) == "string" and p.sections[section]
    if not s then return nil end
    for i, n in ipairs(p.order) do
        if n == section then return view(n, s, i - 1) end
    end
end

function cursor:foreach(config, stype, fn)
    local p = self:_pkg(config)
    if not p then return false end
    local any = false
    for i, name in ipairs(p.order) do
        local s = p.sections[name]
        if s and (stype == nil or s.type == stype) then
            any = true
            if fn(view(name, s, i - 1)) == false then break end
        end
    end
    return any
end

-- set(config, section, type) makes or retypes a section; set(config,
-- section, option, value) sets an option of an existing section.
function cursor:set(config, section, a, b)
    if not valid_name(config) or not valid_name(section) then return false, "uci: Invalid argument" end
    local p, err, absent = self:_pkg(config)
    if not p then
        if not absent then return false, err end
        p = { order = {}, sections = {} }
        self.pkgs[config] = p
    end
    local s = p.sections[section]
    if b == nil then
        if type(a) ~= "string" or a == "" then return false end
        if s then s.type = a else
            p.sections[section] = { type = a, anonymous = false, options = {}, order = {} }
            p.order[#p.order + 1] = section
        end
        return true
    end
    if not s or not valid_name(a) then return false end
    if s.options[a] == nil then s.order[#s.order + 1] = a end
    s.options[a] = type(b) == "table" and b or tostring(b)
    return true
end

function cursor:delete(config, section, option)
    local p, err = self:_pkg(config)
    if not p then return false, err end
    local s = type(section) == "string" and p.sections[section]
    if not s then return false end
    if option == nil then
        p.sections[section] = nil
        for i, n in ipairs(p.order) do
            if n == section then table.remove(p.order, i); break end
        end
        return true
    end
    if s.options[option] == nil then return false end
    s.options[option] = nil
    for i, n in ipairs(s.order) do
        if n == option then table.remove(s.order, i); break end
    end
    return true
end

function cursor:commit(config)
    local p = self.pkgs[config]
    if not p then
        -- Nothing changed in this cursor: only a file that cannot be loaded fails.
        local _, err, absent = self:_pkg(config)
        if err and not absent then return false, err end
        return valid_name(config)
    end
    local path = self.confdir .. "/" .. config
    -- The package may hold keys. mkstemp makes the temporary exclusively
    -- (never through a link someone left at a fixed name) with mode 0600, so
    -- no moment shows the new text to others; fsync'd, as it lies on flash.
    local stdlib, unistd = require "posix.stdlib", require "posix.unistd"
    local fd, tmp = stdlib.mkstemp(self.confdir .. "/." .. config .. ".uci-XXXXXX")
    if not fd then return false end
    local text, off, ok = serialise(p), 1, true
    while off <= #text do
        local n = unistd.write(fd, text:sub(off, off + 65535))
        if not n or n <= 0 then ok = false; break end
        off = off + n
    end
    ok = ok and unistd.fsync(fd) == 0
    ok = unistd.close(fd) == 0 and ok
    if not ok or not os.rename(tmp, path) then
        os.remove(tmp)
        return false
    end
    return true
end

function cursor:unload(config) self.pkgs[config] = nil; return true end

M._parse, M._serialise = parse, serialise
return M
