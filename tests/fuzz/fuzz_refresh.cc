// The light cache's refresh with its online pass, over several refreshes in
// one process state: each segment is the controller's answer to one
// getlist_light call (see support.h for the answer's form; "0\n[...]" is a
// plain success). After every refresh the light lookups are run over the
// cache.
// Checks: the cache is absent or an array; every cached light with a string
// id is found by its id; the online table keeps ids within their key length.
// Whenever a refresh installs a new list, a model of the miss counts follows
// the controller's text: every count must match it, and a light that is
// reachable, or has missed FAILURE_LIMIT refreshes or more, must show the
// controller's own "detail".
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/json.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "lights/online.h"
#include "tests/fuzz/support.h"

namespace {

void checkCache()
{
    json_object *cache = hue::DevInfoCache.get();
    if (!cache)
        return;
    FUZZ_CHECK(json_object_is_type(cache, json_type_array));
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *id = hue::hue_lightId(e);
        if (!id)
            continue;
        json_object *detail = nullptr;
        const bool hasDetail = json_object_object_get_ex(e, "detail", &detail) && detail;
        // Lookups find the first element with the id, which need not be this one.
        if (hasDetail)
            (void)hue::hue_getDetailJsonById(id);
        char buf[hue::LIGHT_ID_BUF];
        FUZZ_CHECK(hue::hue_findIdInElement(e, buf) == 0);
        FUZZ_CHECK(hue::hue_findElementInArray(cache, id) != nullptr);
    }
    for (const hue::OnlineEntry *o = hue::onlineTable; o; o = static_cast<const hue::OnlineEntry *>(o->hh.next))
        FUZZ_CHECK(::strnlen(o->id, sizeof o->id) <= hue::ONLINE_ID_MAX && o->failureCount >= 0);
}

std::map<std::string, int> l_model;

// The text the stand-in returned for an answer: the body, repeated as the
// answer's head says, up to its first zero byte (the daemon reads it with strlen).
std::string answerText(std::string_view answer)
{
    const size_t lf = answer.find('\n');
    const std::string head(answer.substr(0, lf));
    std::string body(lf == std::string_view::npos ? std::string_view() : answer.substr(lf + 1));
    const size_t x = head.find_first_of(" \t\r\v\f");
    if (x != std::string::npos) {
        size_t i = head.find_first_not_of(" \t\r\v\f", x);
        if (i != std::string::npos && head[i] == 'x')
            ++i;
        size_t j = i;
        while (j < head.size() && head[j] >= '0' && head[j] <= '9')
            ++j;
        // Only "CODE xN" with nothing after the digits is a repeat; anything
        // else is not modelled.
        if (i != std::string::npos && j > i && j == head.size()) {
            const double n = std::min(std::strtod(head.substr(i, j - i).c_str(), nullptr),
                                      std::floor(400000.0 / std::max<size_t>(body.size(), 1)));
            std::string rep;
            for (double k = 0; k < n; ++k)
                rep += body;
            body = rep;
        } else if (i != std::string::npos && i < head.size()) {
            return {};
        }
    }
    return std::string(body.c_str());
}

void checkModel(std::string_view answer)
{
    const std::string text = answerText(answer);
    json_object *sent = json_tokener_parse(text.c_str());
    FUZZ_CHECK(sent && json_object_is_type(sent, json_type_array), text);
    json_object *cache = hue::DevInfoCache.get();
    const size_t n = json_object_array_length(sent);
    FUZZ_CHECK(json_object_array_length(cache) == n);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(sent, i);
        json_object *detail = nullptr;
        json_object_object_get_ex(e, "detail", &detail);
        const char *id = hue::hue_lightId(e);
        const char *isOnline = hue::jsonString(detail, "isOnline");
        if (!id || !isOnline)
            continue;
        const std::string key(id, ::strnlen(id, hue::ONLINE_ID_MAX));
        const bool reachable = std::strcmp(isOnline, "online") == 0;
        int &count = l_model[key];
        count = reachable ? 0 : count + 1;
        if (reachable || count >= hue::FAILURE_LIMIT) {
            json_object *shown = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(cache, i), "detail", &shown);
            FUZZ_CHECK(std::strcmp(json_object_to_json_string(shown), json_object_to_json_string(detail)) == 0, key);
        }
    }
    json_object_put(sent);
    for (const auto &[key, count] : l_model) {
        const hue::OnlineEntry *o = hue::hue_onlineFind(key.c_str());
        FUZZ_CHECK(o && o->failureCount == count, key + " " + std::to_string(count));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::resetDaemon();
    l_model.clear();
    const auto segs = fuzz::segments(data, size);
    for (std::string_view s : segs)
        fuzz::queueAnswer(s);
    fuzz::commitAnswers();
    bool modelled = true;
    for (size_t i = 0; i < segs.size(); ++i) {
        json_object *before = hue::DevInfoCache.get();
        hue::hue_updateDevInfo();
        checkCache();
        json_object *after = hue::DevInfoCache.get();
        // A new list was installed (the old one is released only after the
        // new one exists, so the two never share an address).
        if (after && after != before && modelled) {
            if (answerText(segs[i]).empty() && !segs[i].empty())
                modelled = false;
            else
                checkModel(segs[i]);
        }
    }
    return 0;
}
