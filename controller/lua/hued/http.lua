-- One HTTP(S) exchange with a bridge, within time bounds.
--
-- A bridge is reached by its address but trusted by its id: over HTTPS the
-- certificate's CN must be the bridge id, and the certificate either chains
-- to one of the bridges' two public roots (hue-roots.pem beside this file)
-- or is the one pinned for that bridge; over plain HTTP only /api/config and
-- the neighbour table can say who answers (hued.bridge decides, through the
-- check it hands in here).
--
-- Each step has a bound that holds in total, whatever the peer sends in
-- between: the TCP connect, the TLS handshake, sending the request and
-- receiving the answer; none runs past the caller's deadline. A stall is a
-- "timeout" whichever layer noticed it (luasec says "wantread" or
-- "wantwrite"). Redirects are never followed: a bridge that answers 301 to
-- plain HTTP wants HTTPS, and following it would turn a POST into a GET.
local socket = require "socket"
local http = require "socket.http"
local ltn12 = require "ltn12"
local ssl = require "ssl"

local M = {}

M.CONNECT = 1.5      -- seconds for the TCP connect
M.STEP = 2           -- seconds for the handshake, for sending the request, for receiving the answer
M.MAX_BODY = 512 * 1024

-- The directory this file was loaded from: the roots are installed beside
-- it, so only whoever may write the module itself can change them.
local function own_dir()
    local ok, info = pcall(function() return debug.getinfo(1, "S") end)
    local src = ok and info and info.source or ""
    local d = src:match("^@(.*)/[^/]*$")
    if d then return d end
    for tpl in package.path:gmatch("[^;]+") do
        local f = tpl:gsub("%?", "hued/http")
        local h = io.open(f, "rb")
        if h then h:close(); return f:match("^(.*)/[^/]*$") end
    end
    return "."
end

M.CAFILE = own_dir() .. "/hue-roots.pem"

local contexts = {}

-- verify "none": the handshake must also succeed with a self-signed
-- certificate (early firmware), which may then be pinned; whether a root
-- vouches for the peer is read after the handshake.
local function context()
    local c = contexts[M.CAFILE]
    if c then return c end
    local err
    c, err = ssl.newcontext {
        mode = "client",
        protocol = "any",
        verify = "none",
        cafile = M.CAFILE,
        options = { "all", "no_sslv2", "no_sslv3", "no_tlsv1", "no_tlsv1_1" },
    }
    if not c then return nil, err end
    contexts[M.CAFILE] = c
    return c
end
-- For the event listener's own non-blocking handshakes: the same context,
-- the same roots, the verdict read the same way afterwards.
M.tls_context = context

function M.now() return socket.gettime() end

local function is_timeout(e) return e == "timeout" or e == "wantread" or e == "wantwrite" end

-- The certificate's subject CN, lower case, or nil.
local function common_name(cert)
    local ok, subject = pcall(function() return cert:subject() end)
    if not ok or type(subject) ~= "table" then return nil end
    for _, e in ipairs(subject) do
        if e.name == "commonName" or e.name == "CN" or e.oid == "2.5.4.3" then
            return type(e.value) == "string" and e.value:lower() or nil
        end
    end
    return nil
end
M.common_name = common_name

-- A socket for socket.http whose every wait is clamped to the bound of its
-- step and to the deadline and which, for HTTPS, only connects to a peer
-- that check(cn, fingerprint, vouched) accepts. info collects what the
-- exchange learnt (the certificate, whether the check passed, the reason of
-- a refusal).
local function make_create(opts, info)
    return function()
        local tcp, err = socket.tcp()
        if not tcp then return nil, err end
        local w = { s = tcp }
        local step_end, phase
        function w:settimeout() return 1 end   -- the clamp below decides
        -- Starts a step: its bound counts from here, once.
        local function step(name, cap)
            if phase ~= name then
                phase = name
                step_end = socket.gettime() + cap
                if step_end > opts.deadline then step_end = opts.deadline end
            end
            local l = step_end - socket.gettime()
            if l <= 0 then return false end
            w.s:settimeout(l)
            return true
        end
        function w:connect(host, port)
            if not step("connect", M.CONNECT) then return nil, "timeout" end
            local ok, e = tcp:connect(host, port)
            if not ok then info.connect_error = e; return nil, e end
            -- socket.http writes the headers and the body apart: without this
            -- a PUT waits for the peer's delayed acknowledgement (about 40 ms).
            tcp:setoption("tcp-nodelay", true)
            if not opts.tls then
                if opts.check then
                    local okc, why = opts.check()
                    if not okc then tcp:close(); info.refused = why; return nil, "identity: " .. why end
                end
                return 1
            end
            local ctx, cerr = context()
            if not ctx then
                tcp:close(); info.refused = "the bridges' root certificates cannot be read (" .. tostring(cerr) .. ")"
                return nil, "identity: " .. info.refused
            end
            local s, werr = ssl.wrap(tcp, ctx)
            if not s then tcp:close(); return nil, werr end
            w.s = s
            while true do
                if not step("handshake", M.STEP) then s:close(); info.timed_out = true; return nil, "timeout" end
                local done, herr = s:dohandshake()
                if done then break end
                if not is_timeout(herr) then
                    s:close(); info.tls_error = herr; return nil, "tls: " .. tostring(herr)
                end
            end
            local cert = s:getpeercertificate()
            local fp = cert and cert:digest("sha256")
            local cn = cert and common_name(cert)
            local vouched = s:getpeerverification() == true
            info.fingerprint, info.cn, info.vouched = fp, cn, vouched
            local okc, why = opts.check(cn, fp, vouched)
            if not okc then
                s:close(); info.refused = why; return nil, "identity: " .. why
            end
            info.proved = true
            return 1
        end
        local function wrap(e)
            if is_timeout(e) then info.timed_out = true; return "timeout" end
            return e
        end
        function w:send(...)
            if not step("send", M.STEP) then info.timed_out = true; return nil, "timeout" end
            local r, e, last = w.s:send(...)
            if not r then return nil, wrap(e), last end
            return r, e, last
        end
        function w:receive(...)
            if not step("receive", M.STEP) then info.timed_out = true; return nil, "timeout" end
            local r, e, partial = w.s:receive(...)
            if not r then return nil, wrap(e), partial end
            return r, e, partial
        end
        function w:close() return w.s:close() end
        function w:setoption(...) if w.s.setoption then return w.s:setoption(...) end return 1 end
        function w:getfd() return w.s:getfd() end
        function w:dirty() return w.s.dirty and w.s:dirty() end
        return w
    end
end

local function capped_sink(t)
    local size = 0
    return function(chunk, err)
        if chunk then
            size = size + #chunk
            if size > M.MAX_BODY then return nil, "answer too large" end
            t[#t + 1] = chunk
        end
        return 1
    end
end

-- opts: host, port, tls (bool), check (with tls: function(cn, fingerprint,
-- vouched) -> ok, why, called after the handshake; without: function() ->
-- ok, why, called once connected, or nil), method, path, body (text or
-- nil), deadline (socket.gettime() value). Returns status, body text, info;
-- or nil, error, info. info.proved: the check passed; info.timed_out: a step
-- ran out of time. Error texts never carry the path (it may hold a key).
function M.request(opts)
    local info = {}
    if opts.deadline - socket.gettime() <= 0 then info.timed_out = true; return nil, "timeout", info end
    local out = {}
    local headers = { ["content-type"] = "application/json" }
    local source
    if opts.body then
        headers["content-length"] = tostring(#opts.body)
        source = ltn12.source.string(opts.body)
    end
    local ok, code, rheaders = http.request {
        url = "http://" .. opts.host .. ":" .. tostring(opts.port) .. opts.path,
        method = opts.method,
        headers = headers,
        source = source,
        sink = capped_sink(out),
        redirect = false,
        create = make_create(opts, info),
    }
    if not ok then
        local e = tostring(code)
        if info.refused then e = "identity: " .. info.refused
        elseif info.timed_out or is_timeout(e) then info.timed_out = true; e = "timeout" end
        return nil, e, info
    end
    info.headers = rheaders
    return code, table.concat(out), info
end

function M.sleep(s) if s > 0 then socket.sleep(s) end end

return M
