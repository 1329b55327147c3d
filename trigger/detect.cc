// The trigger pass: watched lights' "on" values against what each trigger saw
// last, and the notices to the module "automation".
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "core/link/msglink.h"
#include "lights/devinfo.h"
#include "lights/lookup.h"
#include "trigger/trigger.h"

namespace hue {

namespace {

// One notice at a time, sent before the next is built; static because an
// IotMsg is too large for a router's stack.
IotMsg l_notice;

// The lines of one record's detection, shared by the per-light functions and
// the pass so that both write the same text from the same source line.
void logDetect(const char *id, int32_t trigType)
{
    HUE_DEBUG_AS("detectHueTrig", "Into hue_trigger_detect, id(%s) type(%d)", id, trigType);
}
void logNotCached(const char *id) { HUE_ERROR_AS("detectHueOnffTrig", "cannot find id: %s", id); }
void logNoOnAttr(const char *id) { HUE_ERROR_AS("detectHueOnffTrig", "dev %s has no \"on\" attr.", id); }
void logCatch(int32_t trigType, int32_t value)
{
    HUE_DEBUG_AS("catchHueTrig", "Into catchHueTrig, trigType(%d), data(%d)", trigType, value);
}

// The light's "on" member; null when missing or JSON null, which says no more
// about the state than a missing member.
json_object *onMember(json_object *detail)
{
    json_object *on = nullptr;
    return json_object_object_get_ex(detail, "on", &on) ? on : nullptr;
}

// One matching record's share of catchHueTrig.
void catchRecord(int32_t i, int32_t value)
{
    TrigRec &r = l_trigRec[i];
    if (r.lastVal == -1) {
        r.lastVal = value;
        if (value == r.onoff)
            sendTrigNotice(i, 1);
        HUE_DEBUG_AS("catchHueTrig", "first value");
    } else if (value != r.lastVal) {
        HUE_DEBUG_AS("catchHueTrig", "catch the trigger");
        r.lastVal = value;
        if (r.checkOnce == 0)
            sendTrigNotice(i, value == r.onoff ? 1 : 0);
    }
}

// --- the pass's index, rebuilt at every pass in static storage ---
//
// Records are grouped by id (on/off records only); each group is looked up in
// the cache once, by one walk of the cache, before the first line is logged.
// The pass then gives each group what a whole-list catchHueTrig would give it
// at the group's first detection. Nothing is allocated.

enum class Seen : uint8_t { NotCached, NoOnAttr, Value };

struct Group {
    const char *id;  // the first record's id; read only before any record is deleted
    uint32_t hash;
    int32_t first;   // records of the group in list order, chained by l_nextInGroup
    int32_t last;
    json_object *element;  // the first cached light of this id, or null
    Seen seen;
    int32_t value;
    bool caught;  // the pass has given the group its first detection
};

// A power of two, at least twice the records, so that probes stay short.
constexpr int32_t INDEX_SLOTS = 2048;
static_assert(INDEX_SLOTS >= 2 * TRIG_REC_MAX && (INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0, "index size");

Group l_groups[TRIG_REC_MAX];
int32_t l_groupCount;
int16_t l_index[INDEX_SLOTS];  // group number + 1; 0 for an empty slot
int32_t l_groupOf[TRIG_REC_MAX];
int32_t l_nextInGroup[TRIG_REC_MAX];

uint32_t idHash(const char *s)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *s; ++s)
        h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

// The group whose id is id, or -1; with create, a new one when there is none.
int32_t findGroup(const char *id, uint32_t hash, bool create)
{
    for (uint32_t slot = hash & (INDEX_SLOTS - 1);; slot = (slot + 1) & (INDEX_SLOTS - 1)) {
        const int32_t g = l_index[slot] - 1;
        if (g < 0) {
            if (!create)
                return -1;
            l_groups[l_groupCount] = Group{id, hash, -1, -1, nullptr, Seen::NotCached, 0, false};
            l_index[slot] = static_cast<int16_t>(++l_groupCount);
            return l_groupCount - 1;
        }
        if (l_groups[g].hash == hash && std::strcmp(l_groups[g].id, id) == 0)
            return g;
    }
}

void buildIndex(json_object *cache)
{
    std::memset(l_index, 0, sizeof l_index);
    l_groupCount = 0;
    for (int32_t i = l_trigRecHead; i != -1; i = l_trigRec[i].next) {
        if (l_trigRec[i].trigType != TRIG_TYPE_ONOFF)
            continue;
        const int32_t g = findGroup(l_trigRec[i].id, idHash(l_trigRec[i].id), true);
        l_groupOf[i] = g;
        l_nextInGroup[i] = -1;
        if (l_groups[g].last == -1)
            l_groups[g].first = i;
        else
            l_nextInGroup[l_groups[g].last] = i;
        l_groups[g].last = i;
    }
    // hue_getDetailJsonById's answer for each group: the first cached light
    // with a string "fixed"."id" equal to the group's id.
    int32_t unresolved = l_groupCount;
    const size_t n = json_object_array_length(cache);
    for (size_t i = 0; i < n && unresolved > 0; ++i) {
        json_object *e = json_object_array_get_idx(cache, i);
        const char *eid = hue_lightId(e);
        if (!eid)
            continue;
        const int32_t g = findGroup(eid, idHash(eid), false);
        if (g < 0 || l_groups[g].element)
            continue;
        l_groups[g].element = e;
        --unresolved;
    }
    for (int32_t g = 0; g < l_groupCount; ++g) {
        Group &gr = l_groups[g];
        json_object *detail = nullptr;
        if (!gr.element || !json_object_object_get_ex(gr.element, "detail", &detail) ||
            !json_object_is_type(detail, json_type_object))
            continue;  // a first match without a "detail" object is not found either
        json_object *on = onMember(detail);
        gr.seen = on ? Seen::Value : Seen::NoOnAttr;
        gr.value = on ? json_object_get_int(on) : 0;
    }
}

// One record's detection in the pass.
void detectIndexed(int32_t i)
{
    const TrigRec &r = l_trigRec[i];
    logDetect(r.id, r.trigType);
    if (r.trigType != TRIG_TYPE_ONOFF)
        return;
    Group &g = l_groups[l_groupOf[i]];
    switch (g.seen) {
    case Seen::NotCached:
        logNotCached(r.id);
        return;
    case Seen::NoOnAttr:
        logNoOnAttr(r.id);
        return;
    case Seen::Value:
        break;
    }
    logCatch(TRIG_TYPE_ONOFF, g.value);
    // After the group's first detection every record left in it holds the
    // value, so a later one changes nothing; except when the value is -1,
    // which reads as "no value yet" and is taken as a first value again.
    if (g.caught && g.value != -1)
        return;
    g.caught = true;
    // Check-once records that the pass has passed are gone; their slots stay
    // free until the pass ends.
    for (int32_t j = g.first; j != -1; j = l_nextInGroup[j])
        if (l_trigRec[j].used)
            catchRecord(j, g.value);
}

}  // namespace

void hue_trig_detectAll()
{
    json_object *cache = DevInfoCache.get();
    if (cache)
        buildIndex(cache);
    for (int32_t i = l_trigRecHead; i != -1;) {
        // Without a cache every detection only logs that it found nothing.
        if (cache)
            detectIndexed(i);
        else
            detectHueTrig(l_trigRec[i].id, l_trigRec[i].trigType);
        // Detection only updates records and sends notices; the list itself
        // changes only here.
        const int32_t next = l_trigRec[i].next;
        if (l_trigRec[i].checkOnce == 1)
            delHueTrig(i);
        i = next;
    }
}

void detectHueTrig(const char *id, int32_t trigType)
{
    logDetect(id, trigType);
    if (trigType == TRIG_TYPE_ONOFF)
        detectHueOnffTrig(id);
}

void detectHueOnffTrig(const char *id)
{
    json_object *detail = hue_getDetailJsonById(id);
    if (!detail) {
        logNotCached(id);
        return;
    }
    json_object *on = onMember(detail);
    if (!on) {
        logNoOnAttr(id);
        return;
    }
    catchHueTrig(id, TRIG_TYPE_ONOFF, json_object_get_int(on));
}

void catchHueTrig(const char *id, int32_t trigType, int32_t value)
{
    logCatch(trigType, value);
    for (int32_t i = l_trigRecHead; i != -1; i = l_trigRec[i].next)
        if (l_trigRec[i].trigType == trigType && std::strcmp(l_trigRec[i].id, id) == 0)
            catchRecord(i, value);
}
void sendTrigNotice(int32_t idx, int32_t triggered)
{
    HUE_DEBUG("Send trigger notice, idx(%d) triggered(%d)", idx, triggered);
    const TrigRec &r = l_trigRec[idx];
    std::memset(&l_notice, 0, sizeof(l_notice));
    l_notice.header.seqNum = r.reqHeader.seqNum;
    fieldCopy(l_notice.header.op, "trig_notice");
    fieldCopy(l_notice.header.object, "trigger");
    fieldCopy(l_notice.header.module, "automation");
    l_notice.header.result = 0;

    JsonPtr array(json_object_new_array());
    if (!array) {
        HUE_ERROR("Failed to create a json array");
        return;
    }
    JsonPtr fixed(json_object_new_object());
    JsonPtr detail(json_object_new_object());
    JsonPtr element(json_object_new_object());
    if (!fixed || !detail || !element) {
        HUE_ERROR("Failed to create a new json object");
        HUE_ERROR("error in sendTrigNotice");
        return;
    }
    json_object_object_add(fixed.get(), "id", json_object_new_string(r.id));
    json_object_object_add(fixed.get(), "module", json_object_new_string("hue"));
    json_object_object_add(fixed.get(), "category", json_object_new_string(r.category));
    json_object_object_add(detail.get(), "triggered", json_object_new_int(triggered));
    json_object_object_add(element.get(), "fixed", fixed.release());
    json_object_object_add(element.get(), "detail", detail.release());
    json_object_array_add(array.get(), element.release());

    size_t len = 0;
    const char *text = json_object_to_json_string_length(array.get(), JSON_C_TO_STRING_SPACED, &len);
    if (!text) {
        HUE_ERROR("error in sendTrigNotice");
        return;
    }
    if (len > IOT_LIST_MAX_TEXT)
        len = IOT_LIST_MAX_TEXT;
    std::memcpy(l_notice.list, text, len);
    array.reset();
    hue_sendReply2IotCenter(&l_notice);
}

}  // namespace hue
