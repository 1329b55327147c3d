/*
 * Runs the fuzz targets in one prepared process and returns the daemon to a known state for each
 * input. LLVMFuzzerInitialize saves the command line and calls setUp, which enters the sandbox and
 * then installs the Lua controller module. For an input, startWithAnswers resets the state, cuts
 * the data into segments and writes the queued answers to a file that the module reads one record
 * per call. The msg_ functions stand in for the messaging library and append what is sent to
 * l_sent, where checkNotices looks. This state is process-wide and unlocked.
 */
#include "tests/fuzz/support.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json-c/json.h>
#include <osmsg.h>

#include "bridge/lan.h"
#include "bridge/mdns.h"
#include "bridge/registry.h"
#include "core/handlers.h"
#include "core/link/msglink.h"
#include "lights/devinfo.h"
#include "lights/online.h"
#include "tools/sandbox/sandbox.h"
#include "trigger/trigger.h"

namespace fuzz {

namespace {

constexpr const char *kTop = "/tmp/hue-fuzz";
// Holds "answers", the queued records end to end, and "pos", the byte offset of the next record;
// without "pos" the module starts at 0.
constexpr const char *kCtlDir = "/tmp/hue-fuzz/ctl";

// The controller module: any function name finds the same answering function.
// Every call opens a fresh Lua state, so the queue position lives in a file.
constexpr const char *kModule = R"lua(-- fuzz stand-in for the controller module
local dir = os.getenv("HUE_FUZZ_CTL")
local function take()
  local f = io.open(dir .. "/answers", "rb")
  if not f then return nil end
  local pf = io.open(dir .. "/pos", "rb")
  local pos = pf and tonumber(pf:read("*a")) or 0
  if pf then pf:close() end
  f:seek("set", pos)
  local len = tonumber(f:read("*l") or "")
  if not len then f:close() return nil end
  local s = len > 0 and f:read(len) or ""
  pos = f:seek()
  f:close()
  pf = io.open(dir .. "/pos", "wb")
  pf:write(tostring(pos))
  pf:close()
  return s or ""
end
local function answer()
  local s = take()
  if not s then return 0, "[]" end
  local head, body = s:match("^([^\n]*)\n?(.*)$")
  local code, rep = head:match("^(%S*)%s*x?(%d*)")
  local n = tonumber(rep)
  if n then
    n = math.min(n, math.floor(400000 / math.max(#body, 1)))
    body = string.rep(body, n)
  end
  if code == "nil" then return nil, body
  elseif code == "error" then error(body, 0)
  elseif code == "str" then return body, body
  elseif code == "notext" then return 0
  elseif code == "numtext" then return 0, tonumber(body)
  elseif code == "table" then return 0, {}
  end
  return tonumber(code) or code, body
end
return setmetatable({}, { __index = function() return answer end })
)lua";

std::string l_answers;
int l_argc = 0;
char **l_argv = nullptr;
// Grows until resetDaemon clears it, so an index taken from its size holds only within one input.
std::vector<Sent> l_sent;

void mkdirs(const std::string &path)
{
    // Creates each parent before its child: "/a/b" gives "/a", then "/a/b". Results are ignored,
    // so directories that already exist do no harm.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0755);
}

// Keeps what libFuzzer or the replay reads and writes (corpus directories,
// the artifact prefix, the working directory) visible inside the sandbox.
std::vector<std::string> keptPaths(int argc, char **argv)
{
    std::vector<std::string> keep{HUE_SOURCE_DIR, HUE_BINARY_DIR};
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf))
        keep.emplace_back(buf);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-artifact_prefix=", 0) == 0 || a.rfind("-exact_artifact_path=", 0) == 0)
            a = a.substr(a.find('=') + 1);
        else if (!a.empty() && a[0] == '-')
            continue;
        struct stat st;
        std::string dir = a;
        // A file, or a path that does not exist yet, is kept through its directory: "out/crash-"
        // gives "out/", and a bare "x" gives ".".
        if (::stat(a.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            size_t slash = a.rfind('/');
            dir = slash == std::string::npos ? "." : a.substr(0, slash + 1);
        }
        // Made absolute here; a directory that cannot be resolved is left out.
        if (::realpath(dir.c_str(), buf))
            keep.emplace_back(buf);
    }
    return keep;
}

}  // namespace

// The views point into data and live no longer than it does. N separators give N+1 segments, so
// empty input gives one empty segment. Separators do not share a newline: "a\n@@\n@@\nb" gives "a"
// and "@@\nb".
std::vector<std::string_view> segments(const uint8_t *data, size_t size)
{
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = all.find(kSeparator);
        out.push_back(all.substr(0, at));
        if (at == std::string_view::npos)
            break;
        all.remove_prefix(at + kSeparator.size());
    }
    return out;
}

void fail(const char *what, const std::string &detail)
{
    // Standard error, because setUp may have sent standard output to /dev/null.
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void writeFile(const std::string &path, std::string_view text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write", path);
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string readFile(const std::string &path, bool *exists)
{
    std::ifstream in(path, std::ios::binary);
    // Taken before reading, so an empty file counts as existing although it returns the same "" as
    // a missing one.
    if (exists)
        *exists = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string why;
    // Must precede the writes below: the sandbox hides the /tmp that was there before, and files
    // made earlier would vanish with it.
    if (!sandbox::enter(keptPaths(l_argc, l_argv), &why))
        fail("cannot enter the sandbox", why);
    if (!std::getenv("HUE_FUZZ_LOG")) {
        std::fflush(stdout);
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, STDOUT_FILENO);
            ::close(devnull);
        }
    }
    // Lua turns the dots of luci.model.hueCtrl into slashes, so this path has to match the "?" in
    // LUA_PATH.
    mkdirs(std::string(kTop) + "/lua/luci/model");
    mkdirs(kCtlDir);
    writeFile(std::string(kTop) + "/lua/luci/model/hueCtrl.lua", kModule);
    ::setenv("LUA_PATH", (std::string(kTop) + "/lua/?.lua").c_str(), 1);
    ::setenv("HUE_FUZZ_CTL", kCtlDir, 1);
}

void queueAnswer(std::string_view answer)
{
    // The length prefix lets an answer contain newlines: "0\n[]" is stored as "4\n0\n[]", and the
    // next record follows directly.
    l_answers += std::to_string(answer.size());
    l_answers += '\n';
    l_answers += answer;
}

void commitAnswers()
{
    // Writes everything queued since the last reset and rewinds, so a commit after calls have been
    // answered would serve the first answers again.
    writeFile(std::string(kCtlDir) + "/answers", l_answers);
    ::unlink((std::string(kCtlDir) + "/pos").c_str());
}

std::vector<Sent> &sent() { return l_sent; }

void checkTriggerStore()
{
    using namespace hue;
    int used = 0;
    for (const TrigRec &r : l_trigRec)
        used += r.used == 1;
    int onList = 0;
    int32_t prev = -1;
    for (int32_t i = l_trigRecHead; i != -1; i = l_trigRec[i].next) {
        FUZZ_CHECK(i >= 0 && i < TRIG_REC_MAX, std::to_string(i));
        FUZZ_CHECK(l_trigRec[i].used == 1, std::to_string(i));
        FUZZ_CHECK(l_trigRec[i].pre == prev, std::to_string(i));
        // Bounds the walk: with three used slots, a fourth step aborts instead of following a loop
        // forever. The macro evaluates its condition once, so the increment is exact.
        FUZZ_CHECK(++onList <= used);
        prev = i;
    }
    // For an empty store both ends must be -1, since prev never moved.
    FUZZ_CHECK(l_trigRecTail == prev);
    FUZZ_CHECK(onList == used);
    // Covers unused slots too; strnlen returns the full width when no zero byte is found, which
    // fails the check.
    for (const TrigRec &r : l_trigRec)
        FUZZ_CHECK(::strnlen(r.id, sizeof r.id) < sizeof r.id && ::strnlen(r.category, sizeof r.category) < sizeof r.category);
}

void checkNotices(size_t from)
{
    for (size_t i = from; i < l_sent.size(); ++i) {
        const Sent &s = l_sent[i];
        // Sends to other modules are skipped, not judged.
        if (std::strcmp(s.header.module, "automation") != 0)
            continue;
        FUZZ_CHECK(s.endpoint == hue::IOT_CENTER_ENDPOINT && s.type == hue::CMSG_IOT_MSG);
        FUZZ_CHECK(std::strcmp(s.header.op, "trig_notice") == 0);
        FUZZ_CHECK(s.listTerminated);
        json_object *doc = json_tokener_parse(s.list.c_str());
        FUZZ_CHECK(doc && json_object_is_type(doc, json_type_array), s.list);
        json_object_put(doc);
    }
}

void resetDaemon()
{
    hue::hue_devInfoReset();
    hue::hue_onlineReset();
    hue::hue_trig_init();
    hue::l_trigRecHead = -1;
    hue::l_trigRecTail = -1;
    // Closed ahead of hue_bridgeReset, while the registry still holds the descriptor.
    if (hue::BridgeRegistry.ssdpFd >= 0)
        ::close(hue::BridgeRegistry.ssdpFd);
    hue::hue_mdnsClose();
    hue::hue_bridgeReset();
    hue::hue_linkReset();
    hue::l_scanQueryCount = 0;
    hue::l_lanSignalPending = 0;
    l_sent.clear();
    l_answers.clear();
    // Leaves an empty answers file, from which the module returns 0 and "[]".
    commitAnswers();
    for (const char *f : {"/etc/config/philips_hue", "/etc/config/sysmode", hue::HUE_BRIDGE_LEASE_FILE,
                          "/tmp/udhcpd_br-lan.leases", hue::HUE_LAN_INFO_FILE})
        ::unlink(f);
}

std::vector<std::string_view> startWithAnswers(const uint8_t *data, size_t size)
{
    // Has to come first, as it clears the answer queue. All 'C' segments are queued before the
    // target walks the input, so only their order among themselves matters.
    resetDaemon();
    std::vector<std::string_view> segs = segments(data, size);
    for (std::string_view s : segs)
        if (!s.empty() && s[0] == 'C')
            queueAnswer(s.substr(1));
    commitAnswers();
    return segs;
}

}  // namespace fuzz

// The messaging library, replaced: nothing is bound or received, and every send
// is recorded and reported delivered. The whole envelope is read, so a send of
// a short buffer shows under AddressSanitizer.
extern "C" {

int msg_init(MsgCtx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->fd = -1;
    return 0;
}

int msg_srvInit(int, MsgCtx *ctx)
{
    ctx->fd = -1;
    return -1;
}

int msg_recv(MsgCtx *, MsgEnvelope *buf)
{
    std::memset(buf, 0, sizeof *buf);
    return -1;
}

int msg_connCliAndSend(int endpoint, MsgCtx *, MsgEnvelope *env)
{
    static MsgEnvelope copy;
    std::memcpy(&copy, env, sizeof copy);
    fuzz::Sent s;
    s.endpoint = endpoint;
    s.type = copy.type;
    s.senderId = copy.senderId;
    s.header = copy.body.iot.header;
    // Bounded by the field's width, so an unterminated list is recorded whole and flagged rather
    // than read past its end.
    const size_t len = ::strnlen(copy.body.iot.list, sizeof copy.body.iot.list);
    s.listTerminated = len < sizeof copy.body.iot.list;
    s.list.assign(copy.body.iot.list, len);
    fuzz::sent().push_back(std::move(s));
    return 0;
}

// Every target sets up the same way, before libFuzzer starts any thread.
int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Saved before setUp, which needs them to keep the corpus and artifact directories visible.
    fuzz::l_argc = *argc;
    fuzz::l_argv = *argv;
    fuzz::setUp();
    return 0;
}

}  // extern "C"
