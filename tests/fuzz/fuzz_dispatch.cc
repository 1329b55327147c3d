// The dispatcher fed whole envelopes, one after another in one process state,
// with the controller answering from the input and the messaging library
// replaced by a recorder.
//
// Segments:  E<body>   an IoT-center message: type 2000, sender 6, the bytes
//                      from the start of the body (header, then list)
//            F<body>   as E, with the rest of the list filled with the
//                      body's last byte: a list without a terminating zero
//            X<bytes>  a raw envelope from its first byte (any type)
//            C<answer> a queued controller answer (see support.h)
//            U<text>   /etc/config/philips_hue from here on
// Checks: each request naming the module "hue" gets exactly one reply that
// echoes its header with a known code and a terminated list; anything else
// gets none; notices are well formed; the trigger store stays consistent.
#include <cstring>

#include "common/text.h"
#include "core/dispatch.h"
#include "tests/fuzz/support.h"

namespace {

MsgEnvelope l_env;

bool knownCode(int32_t c) { return c == 0 || c == 1 || c == 2 || c == -3201 || c == -3002; }

void serve(std::string_view bytes, bool raw, bool fill = false)
{
    std::memset(&l_env, 0, sizeof l_env);
    unsigned char *dst = raw ? reinterpret_cast<unsigned char *>(&l_env) : l_env.body.raw;
    const size_t room = raw ? sizeof l_env : sizeof l_env.body;
    if (!raw) {
        l_env.type = hue::CMSG_IOT_MSG;
        l_env.senderId = hue::IOT_CENTER_ENDPOINT;
    }
    if (!bytes.empty())
        std::memcpy(dst, bytes.data(), bytes.size() < room ? bytes.size() : room);
    if (fill && !bytes.empty() && bytes.size() < room)
        std::memset(dst + bytes.size(), bytes.back(), room - bytes.size());

    const size_t before = fuzz::sent().size();
    hue::hue_dispatch(l_env);
    const hue::IotMsgHeader &req = l_env.body.iot.header;
    const bool answered = l_env.type == hue::CMSG_IOT_MSG && hue::fieldIs(req.module, "hue");
    int replies = 0;
    for (size_t i = before; i < fuzz::sent().size(); ++i) {
        const fuzz::Sent &s = fuzz::sent()[i];
        if (!hue::fieldIs(s.header.module, "hue"))
            continue;
        ++replies;
        FUZZ_CHECK(s.endpoint == hue::IOT_CENTER_ENDPOINT && s.type == hue::CMSG_IOT_MSG &&
                   s.senderId == hue::HUE_ENDPOINT);
        FUZZ_CHECK(std::memcmp(&s.header, &req, offsetof(hue::IotMsgHeader, result)) == 0);
        FUZZ_CHECK(knownCode(s.header.result), std::to_string(s.header.result));
        FUZZ_CHECK(s.listTerminated);
    }
    FUZZ_CHECK(replies == (answered ? 1 : 0), std::to_string(replies));
    fuzz::checkNotices(before);
    fuzz::checkTriggerStore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto segs = fuzz::startWithAnswers(data, size);
    for (std::string_view s : segs) {
        if (s.empty())
            continue;
        switch (s[0]) {
        case 'E':
            serve(s.substr(1), false);
            break;
        case 'F':
            serve(s.substr(1), false, true);
            break;
        case 'X':
            serve(s.substr(1), true);
            break;
        case 'U':
            fuzz::writeFile("/etc/config/philips_hue", s.substr(1));
            break;
        default:
            break;
        }
    }
    return 0;
}
