/*
 * Plays the message center a daemon registers with: it takes the center's endpoint, sends
 * requests, prints what arrives and matches replies. Waiting is done in pump(), a select() loop
 * over the message socket, a pipe fed by the signal handler and, when asked, stdin and the control
 * socket; a Wait says what ends it. installSignals() and bind() have to succeed first, since
 * pump() selects on the descriptors they open. The signal pipe, the child's pid and both message
 * buffers are process-wide, so the code suits one Center on one thread.
 */
#include "tools/iotcenter/center.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/link/msg.h"
#include "tools/iotcenter/control.h"

namespace iotcenter {

namespace {

// Read end, write end. Both stay -1 until installSignals(), and FD_SET on -1 is undefined, so no
// pump() may run before it.
int g_sigPipe[2] = {-1, -1};
// The program run() is waiting for, or -1. terminate() tests for > 0 because kill(-1, ...) would
// signal every process it may reach.
pid_t g_child = -1;

extern "C" void onSignal(int signo)
{
    // write() may change errno under the code that was interrupted, which may be about to read it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signo);
    // Non-blocking: if the pipe is full a wake-up is already pending.
    (void)!write(g_sigPipe[1], &b, 1);
    errno = saved;
}

// A field filled to its width has no closing null, so the length stops at the first null or at
// width, whichever comes first.
std::string bounded(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each msg_recv() overwrites g_rx, so handleEnvelope() copies the text it shows into strings. g_tx
// must stay unchanged through request()'s retries, and the pumps between them do not ask for
// serveControl, which would start another request.
MsgEnvelope g_rx;
MsgEnvelope g_tx;

// Whether something holds the endpoint, asked without sending it anything
// and without binding it (which could make a starting daemon fail): a
// datagram socket connects only to a bound name. The name is the one the
// messaging stand-in gives an endpoint (platform/osmsg/osmsg.c), the only
// library this tool is built with.
bool endpointBound(int endpoint)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // An abstract socket name: sun_path[0] stays null from the memset, and the length counts that
    // byte plus the text but no closing null. Endpoint 7 gives "osmsg/endpoint/7", 16 characters,
    // so 17 bytes of sun_path.
    int n = std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "osmsg/endpoint/%d", endpoint);
    bool bound = connect(fd, reinterpret_cast<struct sockaddr *>(&sa),
                         static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + static_cast<size_t>(n))) == 0;
    close(fd);
    return bound;
}

Event textEvent(Event::Kind kind, const std::string &text)
{
    Event e{kind};
    e.text = text;
    return e;
}

}  // namespace

bool installSignals()
{
    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls must return to notice us
    for (int s : {SIGINT, SIGTERM, SIGCHLD})
        if (sigaction(s, &sa, nullptr) != 0)
            return false;
    return true;
}

bool Center::bind()
{
    if (msg_init(&ctx_) != 0 || msg_srvInit(hue::IOT_CENTER_ENDPOINT, &ctx_) != 0)
        return false;
    // A negative descriptor is no failure of bind(): pump() then leaves the control socket out of
    // its set.
    controlFd_ = controlListen();
    return true;
}

// Does not return, which pump() relies on after a failed select(), when its descriptor set means
// nothing.
void Center::terminate(int code)
{
    if (g_child > 0) {
        kill(g_child, SIGTERM);
        while (waitpid(g_child, nullptr, 0) < 0 && errno == EINTR) {
        }
        g_child = -1;
    }
    std::fflush(stdout);
    if (ctx_.fd >= 0)
        close(ctx_.fd);
    std::exit(code);
}

bool Center::waitRegistration(double secs)
{
    Wait w;
    w.wantReg = true;
    // The daemon registers once, just before it opens its endpoint: with the
    // endpoint open, a registration meant for this center is queued already,
    // and none will follow.
    if (endpointBound(hue::HUE_ENDPOINT)) {
        // A deadline already reached still gives one pass: pump() polls with a zero time-out and
        // reads the queue before it looks at the clock.
        w.deadline = now();
        if (pump(w) == End::Matched)
            return true;
        error("hued is already running (endpoint " + std::to_string(hue::HUE_ENDPOINT) +
              " is bound) and registered when it started, with the center of that time: no registration will "
              "come; leave out --wait-reg, or start this center before hued");
        return false;
    }
    w.deadline = now() + secs;
    if (pump(w) == End::Matched)
        return true;
    error("no registration from the daemon within " + fmtSeconds(secs) + " s");
    return false;
}

void Center::listen(std::optional<double> secs)
{
    Wait w;
    // -1 means no deadline, so without secs the listening goes on until a signal ends the program.
    w.deadline = secs ? now() + *secs : -1;
    w.serveControl = true;
    pump(w);
}

int Center::request(const Request &req)
{
    // A number is used up even when the request brings its own: with nextSeq_ at 5 and req.seq 40,
    // this one goes out as 40 and the next unnumbered one as 6.
    uint32_t seq = nextSeq_++;
    if (req.seq)
        seq = *req.seq;
    Event shown{Event::Kind::Request};
    shown.seq = seq;
    shown.reserved = req.reserved;
    shown.op = req.op;
    shown.object = req.object;
    shown.module = req.module;
    shown.param = req.param;
    shown.list = req.list;
    printer_->show(shown);

    // The zeroes end each shorter string. The copies below check no lengths, so each string has to
    // fit its field on entry.
    std::memset(&g_tx, 0, sizeof g_tx);
    g_tx.type = hue::CMSG_IOT_MSG;
    g_tx.senderId = hue::IOT_CENTER_ENDPOINT;
    hue::IotMsgHeader &h = g_tx.body.iot.header;
    h.seqNum = seq;
    h.reserved = req.reserved;
    std::memcpy(h.op, req.op.data(), req.op.size());
    std::memcpy(h.object, req.object.data(), req.object.size());
    std::memcpy(h.module, req.module.data(), req.module.size());
    std::memcpy(h.param, req.param.data(), req.param.size());
    std::memcpy(g_tx.body.iot.list, req.list.data(), req.list.size());

    // The daemon opens its endpoint just after it registers: a send
    // refused in that moment is tried again until the reply time-out, with
    // notices still read meanwhile.
    MsgCtx cli;
    std::memset(&cli, 0, sizeof cli);
    const double giveUp = now() + opt_.timeout;
    for (;;) {
        errno = 0;
        if (msg_connCliAndSend(hue::HUE_ENDPOINT, &cli, &g_tx) == 0)
            break;
        // Only a hint: the router's library need not leave errno meaningful.
        int why = errno;
        if (now() >= giveUp) {
            std::string ep = std::to_string(hue::HUE_ENDPOINT);
            if (why == EAGAIN || why == EWOULDBLOCK)
                error("hued is not taking requests: endpoint " + ep + " stayed full for " + fmtSeconds(opt_.timeout) +
                      " s");
            else
                error("hued is not running: no daemon on endpoint " + ep + " (requests refused for " +
                      fmtSeconds(opt_.timeout) + " s)");
            return EXIT_NO_DAEMON;
        }
        Wait pause;
        pause.deadline = now() + 0.05;
        pump(pause);
    }

    Wait w;
    // handleEnvelope() reads op and module once seq matches, so the three go together; the
    // pointers are into req, which outlives the wait.
    w.seq = seq;
    w.op = &req.op;
    w.module = &req.module;
    // Counted afresh from the send that worked: with a time-out of 5 s the whole call can take
    // about 10.
    w.deadline = now() + opt_.timeout;
    if (pump(w) == End::Matched)
        return EXIT_OK;
    error("no reply within " + fmtSeconds(opt_.timeout) + " s (seq=" + std::to_string(seq) + " " + req.op + " " +
          req.object + ")");
    return EXIT_NO_REPLY;
}

bool Center::run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        error(std::string("run ") + argv[0] + ": fork: " + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The script is on our stdin; the child must not eat it.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            // With stdin closed at the start open() returns 0 itself, and closing that would take
            // it away again.
            if (null != 0)
                close(null);
        }
        // Keep the JSON-lines stream on stdout parseable.
        if (opt_.json)
            dup2(2, 1);
        // Until exec the child would still run onSignal(), writing into the pipe it shares with
        // its parent, which would take the signal for its own.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGCHLD})
            sigaction(s, &sa, nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "iotcenter: run %s: %s\n", args[0], std::strerror(errno));
        // _exit() skips the exit handlers and stdio buffers copied from the parent by fork(); 127
        // is the shell's status for a command not found.
        _exit(127);
    }
    g_child = pid;
    int status = 0;
    // Keep draining notices while the child runs: the daemon's sends fail
    // once our receive queue is full.
    for (;;) {
        // A child that ends between this check and the pump() below is not missed: its SIGCHLD
        // byte waits in the pipe and ends that pump() at once.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            g_child = -1;
            error(std::string("run ") + argv[0] + ": waitpid: " + std::strerror(errno));
            return false;
        }
        Wait w;
        w.watchChild = true;
        pump(w);
    }
    g_child = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFEXITED(status))
        error("run " + argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        error("run " + argv[0] + ": killed by signal " + std::to_string(WTERMSIG(status)));
    else
        error("run " + argv[0] + ": ended abnormally");
    return false;
}

void Center::echo(const std::string &text) { printer_->show(textEvent(Event::Kind::Echo, text)); }

void Center::error(const std::string &msg) { printer_->show(textEvent(Event::Kind::Error, msg)); }

bool Center::readLine(std::string &line)
{
    for (;;) {
        size_t nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            bool tooLong = discarding_;
            discarding_ = false;
            line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            ++lineNo_;
            if (tooLong) {
                error("line " + std::to_string(lineNo_) + ": longer than " + std::to_string(MAX_SCRIPT_LINE) +
                      " bytes, ignored");
                failedLines_ = true;
                continue;
            }
            return true;
        }
        if (inEof_) {
            if (inbuf_.empty() || discarding_) {
                if (discarding_) {
                    ++lineNo_;
                    error("line " + std::to_string(lineNo_) + ": longer than " + std::to_string(MAX_SCRIPT_LINE) +
                          " bytes, ignored");
                    failedLines_ = true;
                    discarding_ = false;
                }
                return false;
            }
            // A last line without a newline still counts: "a\nb" gives "a", then "b" here, then
            // false.
            line.swap(inbuf_);
            inbuf_.clear();
            ++lineNo_;
            return true;
        }
        // No newline yet and already over the limit: the bytes are dropped so that the buffer
        // cannot grow without end, and discarding_ marks the rest of the line.
        if (inbuf_.size() > MAX_SCRIPT_LINE) {
            discarding_ = true;
            inbuf_.clear();
        }
        Wait w;
        w.watchStdin = true;
        w.serveControl = true;
        if (pump(w) != End::Stdin)
            continue;
        char buf[65536];
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0)
            inbuf_.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            inEof_ = true;
    }
}

// Prints every envelope that arrives until the wait's goal is reached.
Center::End Center::pump(const Wait &w)
{
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(ctx_.fd, &rd);
        FD_SET(g_sigPipe[0], &rd);
        int maxfd = ctx_.fd > g_sigPipe[0] ? ctx_.fd : g_sigPipe[0];
        if (w.watchStdin)
            FD_SET(0, &rd);
        const bool control = w.serveControl && controlFd_ >= 0;
        if (control) {
            FD_SET(controlFd_, &rd);
            if (controlFd_ > maxfd)
                maxfd = controlFd_;
        }
        struct timeval tv, *tvp = nullptr;
        if (w.deadline >= 0) {
            double left = w.deadline - now();
            if (left < 0)
                left = 0;
            tv.tv_sec = static_cast<time_t>(left);
            tv.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(tv.tv_sec)) * 1e6);
            tvp = &tv;
        }
        int r = select(maxfd + 1, &rd, nullptr, nullptr, tvp);
        if (r < 0) {
            // The handler has put its byte in the pipe, so the next select() returns at once.
            if (errno == EINTR)
                continue;
            error(std::string("select: ") + std::strerror(errno));
            terminate(EXIT_FAILED);
        }
        if (FD_ISSET(g_sigPipe[0], &rd)) {
            unsigned char sigs[64];
            bool child = false;
            ssize_t n;
            while ((n = read(g_sigPipe[0], sigs, sizeof sigs)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    // Exit status in the shell's way, 128 plus the signal: SIGTERM, 15 on Linux,
                    // gives 143.
                    if (sigs[i] == SIGINT || sigs[i] == SIGTERM)
                        terminate(128 + sigs[i]);
                    if (sigs[i] == SIGCHLD)
                        child = true;
                }
            }
            if (child && w.watchChild)
                return End::Child;
        }
        if (FD_ISSET(ctx_.fd, &rd)) {
            // On a match the later envelopes stay queued for the next pump(). This comes before
            // the deadline test, so a reply already here at the deadline still counts.
            while (msg_recv(&ctx_, &g_rx) == 0)
                if (handleEnvelope(w))
                    return End::Matched;
        }
        if (control && FD_ISSET(controlFd_, &rd))
            serveControl();
        if (w.watchStdin && FD_ISSET(0, &rd))
            return End::Stdin;
        // The clock is checked as well because steady traffic would keep r above 0 and the wait
        // from ending.
        if (r == 0 || (w.deadline >= 0 && now() >= w.deadline))
            return End::Deadline;
    }
}

// Prints g_rx whatever it is, and returns true only when it is what w waits for: a registration if
// wantReg is set, or the reply to seq.
bool Center::handleEnvelope(const Wait &w)
{
    if (g_rx.type == hue::CMSG_IOT_REG) {
        const hue::IotRegInfo &r = g_rx.body.reg;
        Event e{Event::Kind::Registration};
        e.module = bounded(r.module, sizeof r.module);
        e.objects = bounded(r.objects, sizeof r.objects);
        e.endpoint = r.endpointId;
        printer_->show(e);
        return w.wantReg;
    }
    if (g_rx.type != hue::CMSG_IOT_MSG) {
        Event e{Event::Kind::Envelope};
        e.type = g_rx.type;
        e.sender = g_rx.senderId;
        printer_->show(e);
        return false;
    }
    const hue::IotMsgHeader &h = g_rx.body.iot.header;
    Event e{Event::Kind::Notice};
    e.seq = h.seqNum;
    e.reserved = h.reserved;
    e.result = h.result;
    e.op = bounded(h.op, sizeof h.op);
    e.object = bounded(h.object, sizeof h.object);
    e.module = bounded(h.module, sizeof h.module);
    e.param = bounded(h.param, sizeof h.param);
    e.list = bounded(g_rx.body.iot.list, sizeof g_rx.body.iot.list);
    // A reply echoes the request's header; accept the request's own module
    // too, in case a request sent with module= is echoed unchanged.
    const bool reply =
        w.seq && h.seqNum == *w.seq && e.op == *w.op && (e.module == "hue" || e.module == *w.module);
    if (reply)
        e.kind = Event::Kind::Reply;
    printer_->show(e);
    return reply;
}

// One handed-over request, served to its end: its lines go to the command
// that sent it, printed as its options ask, and so does whatever else arrives
// meanwhile.
void Center::serveControl()
{
    ControlRequest creq;
    const int fd = controlAccept(controlFd_, creq);
    if (fd < 0)
        return;
    ControlSink sink(fd);
    std::unique_ptr<Printer> printer = makePrinter(creq.opt, sink);
    // request() and pump() print through printer_ and request() takes its time-out from opt_, so
    // swapping these redirects them without further arguments.
    const Options saved = opt_;
    Printer *savedPrinter = printer_;
    opt_.json = creq.opt.json;
    opt_.table = creq.opt.table;
    opt_.timeout = creq.opt.timeout;
    printer_ = printer.get();
    sink.accepted();

    Request req;
    std::string err = parseRequest(creq.words, req);
    int status = EXIT_OK;
    if (!err.empty()) {
        error(err);
        status = EXIT_USAGE;
    } else {
        status = request(req);
        if (creq.opt.listen) {
            Wait w;
            w.deadline = now() + *creq.opt.listen;
            pump(w);
        }
    }
    sink.exitStatus(status);
    close(fd);
    // printer_ must not be left pointing at printer, which is destroyed on return.
    printer_ = savedPrinter;
    opt_ = saved;
}

}  // namespace iotcenter
