// "trig_reg" lists followed by trigger passes, in one process state.
//
// Segments:  R<seq><list>  a "trig_reg" request: seqNum is the byte <seq>, the
//                          list the rest
//            K<seq><n><element>  a "trig_reg" whose list is the element
//                          4n times over (the store's 800 slots within reach)
//            N<seq>        a "trig_unreg" of that seqNum
//            L<list>       a light list installed as the cache by the online
//                          pass (not an array: the cache is dropped), then a
//                          trigger pass
//            P             a trigger pass over the cache as it is
//            C<answer>     a queued controller answer (check_id; see
//                          support.h); once none is left every id is valid
// Checks: the store stays consistent; a failed registration leaves no record
// of its seqNum; notices are well formed.
#include <cstring>

#include "common/text.h"
#include "lights/devinfo.h"
#include "tests/fuzz/support.h"
#include "trigger/trigger.h"

namespace {

hue::IotMsg l_req;

int recordsOf(uint32_t seq)
{
    int n = 0;
    for (const hue::TrigRec &r : hue::l_trigRec)
        n += r.used == 1 && r.reqHeader.seqNum == seq;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto segs = fuzz::startWithAnswers(data, size);
    for (std::string_view s : segs) {
        if (s.empty())
            continue;
        const size_t before = fuzz::sent().size();
        const uint32_t seq = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
        switch (s[0]) {
        case 'R':
        case 'K': {
            std::string repeated;
            std::string_view list = s.size() > 2 ? s.substr(2) : std::string_view();
            if (s[0] == 'K' && !list.empty()) {
                const int n = 4 * static_cast<unsigned char>(list[0]);
                repeated = "[";
                for (int i = 0; i < n; ++i)
                    repeated += std::string(i ? "," : "") + std::string(list.substr(1));
                repeated += "]";
                list = repeated;
            }
            std::memset(&l_req, 0, sizeof l_req);
            l_req.header.seqNum = seq;
            hue::fieldCopy(l_req.header.op, "trig_reg");
            hue::fieldCopy(l_req.header.object, "trigger");
            hue::fieldCopy(l_req.header.module, "hue");
            if (!list.empty())
                std::memcpy(l_req.list, list.data(), list.size() < sizeof l_req.list ? list.size() : sizeof l_req.list);
            static hue::IotMsg reply;
            const int32_t code = hue::hue_regTrigger(l_req, reply);
            FUZZ_CHECK(code == 0 || code == 1);
            if (code == 1)
                FUZZ_CHECK(recordsOf(seq) == 0);
            break;
        }
        case 'N':
            FUZZ_CHECK(hue::hue_trig_unregister(seq) == 0);
            FUZZ_CHECK(recordsOf(seq) == 0);
            break;
        case 'L': {
            const std::string text(s.substr(1));
            hue::JsonPtr list(json_tokener_parse(text.c_str()));
            // As the refresh does: only an array reaches the online pass.
            if (list && !json_object_is_type(list.get(), json_type_array))
                list.reset();
            hue::hue_updateAllOnlineState(std::move(list));
            hue::hue_trig_detectAll();
            break;
        }
        case 'P':
            hue::hue_trig_detectAll();
            break;
        default:
            break;
        }
        fuzz::checkNotices(before);
        fuzz::checkTriggerStore();
    }
    return 0;
}
