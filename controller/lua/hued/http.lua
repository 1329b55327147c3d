-- One HTTP(S) exchange with a bridge, within time bounds.
--
-- A bridge is reached by its address but trusted by its id: over HTTPS the
-- certificate's CN must be the bridge id and its fingerprint the one pinned
-- at first use; over plain HTTP only /api/config can say who answers (see
-- hued.bridge, which decides which of the two a bridge gets).
--
-- Every step (connect, TLS handshake, each send and each receive) waits at
-- most STEP seconds and never past the caller's deadline, so a bridge that
-- stops answering half-way costs a bounded time. Redirects are never
-- followed: a bridge that answers 301 to plain HTTP wants HTTPS, and
-- following it would turn a POST into a GET.
local socket = require "socket"
local http = require "socket.http"
local ltn12 = require "ltn12"
local ssl = require "ssl"

local M = {}

M.CONNECT = 1.5      -- seconds for the TCP connect
M.STEP = 2           -- seconds for the handshake and for each send or receive
M.MAX_BODY = 512 * 1024

local TLS = {
    mode = "client",
    protocol = "any",
    verify = "none",   -- bridges' certificates are signed by the maker's own CA; checked by CN and pin instead
    options = { "all", "no_sslv2", "no_sslv3", "no_tlsv1", "no_tlsv1_1" },
}

function M.now() return socket.gettime() end

local function left(deadline, cap)
    local l = deadline - socket.gettime()
    if l > cap then l = cap end
    return l
end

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

-- A socket for socket.http whose every wait is clamped to the deadline and
-- which, for HTTPS, only connects to a peer that check(cn, fingerprint)
-- accepts. info collects what the exchange learnt (the fingerprint, the
-- reason of a refusal).
local function make_create(opts, info)
    return function()
        local tcp, err = socket.tcp()
        if not tcp then return nil, err end
        local w = { s = tcp }
        function w:settimeout() return 1 end   -- the clamp below decides
        local function clamp(cap)
            local l = left(opts.deadline, cap)
            if l <= 0 then return false end
            w.s:settimeout(l)
            return true
        end
        function w:connect(host, port)
            if not clamp(M.CONNECT) then return nil, "timeout" end
            local ok, e = tcp:connect(host, port)
            if not ok then info.connect_error = e; return nil, e end
            -- socket.http writes the headers and the body apart: without this
            -- a PUT waits for the peer's delayed acknowledgement (about 40 ms).
            tcp:setoption("tcp-nodelay", true)
            if not opts.tls then return 1 end
            local s, werr = ssl.wrap(tcp, TLS)
            if not s then tcp:close(); return nil, werr end
            w.s = s
            while true do
                if not clamp(M.STEP) then s:close(); return nil, "timeout" end
                local done, herr = s:dohandshake()
                if done then break end
                if herr ~= "wantread" and herr ~= "wantwrite" then
                    s:close(); info.tls_error = herr; return nil, "tls: " .. tostring(herr)
                end
            end
            local cert = s:getpeercertificate()
            local fp = cert and cert:digest("sha256")
            local cn = cert and common_name(cert)
            info.fingerprint, info.cn = fp, cn
            local okc, why = opts.check(cn, fp)
            if not okc then
                s:close(); info.refused = why; return nil, "identity: " .. why
            end
            return 1
        end
        function w:send(...)
            if not clamp(M.STEP) then return nil, "timeout" end
            return w.s:send(...)
        end
        function w:receive(...)
            if not clamp(M.STEP) then return nil, "timeout" end
            return w.s:receive(...)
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

-- opts: host, port, tls (bool), check (function(cn, fp) -> ok, why; with
-- tls), method, path, body (text or nil), deadline (socket.gettime() value).
-- Returns status, body text, info; or nil, error, info. Error texts never
-- carry the path (it may hold a bridge's key).
function M.request(opts)
    local info = {}
    if left(opts.deadline, 1) <= 0 then return nil, "timeout", info end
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
        if info.refused then e = "identity: " .. info.refused end
        return nil, e, info
    end
    info.headers = rheaders
    return code, table.concat(out), info
end

function M.sleep(s) if s > 0 then socket.sleep(s) end end

return M
