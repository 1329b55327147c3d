// Registration and removal of triggers, keyed by the registering request's
// sequence number.
#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/text.h"
#include "core/link/ctlcall.h"
#include "trigger/trigger.h"

namespace hue {

namespace {

// The member as text: a string as it stands, any other value in its JSON
// text form; null when the member is missing or JSON null.
const char *memberText(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return json_object_get_string(v);
}

json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}

}  // namespace

uint32_t hue_trig_checkId(const char *id)
{
    if (!id)
        return 2;
    // The id comes from the request's JSON, where "\n" is a line feed.
    const LogText shown = hue_logText(id, SIZE_MAX);
    HUE_DEBUG("into hue_trig_checkId, id = %.*s", shown.n, shown.p);
    CtlCallIn in;
    in.id = id;
    const CtlCallOut out = hue_ctlCall(CtlFn::CheckId, in);
    return out.ok ? out.code : 2;
}

int hue_trig_register(const IotMsg *req, json_object *element)
{
    HUE_DEBUG("Into hue_trig_register");
    if (!req || !element) {
        HUE_ERROR("Invalid parameter");
        return 2;
    }
    json_object *fixed = member(element, "fixed");
    const char *id = memberText(fixed, "id");
    if (!fixed || !id) {
        HUE_ERROR("error in hue_trig_register");
        return 2;
    }
    TrigRec rec;
    std::memset(&rec, 0, sizeof(rec));
    const LogText shown = hue_logText(id, SIZE_MAX);
    HUE_DEBUG("id=%.*s", shown.n, shown.p);
    if (std::strlen(id) > TRIG_ID_SIZE - 1) {
        HUE_ERROR("The length of hue id is too long.");
        return 2;
    }
    fieldCopy(rec.id, id);
    if (hue_trig_checkId(rec.id) != 0) {
        HUE_ERROR("Invalid id");
        HUE_ERROR("error in hue_trig_register");
        return 2;
    }
    const char *category = memberText(fixed, "category");
    if (!category) {
        HUE_ERROR("error in hue_trig_register");
        return 2;
    }
    fieldCopy(rec.category, category);
    rec.reqHeader = req->header;

    json_object *detail = member(element, "detail");
    json_object *type = member(detail, "triggerType");
    if (!detail || !type) {
        HUE_ERROR("error in hue_trig_register");
        return 2;
    }
    rec.checkOnce = json_object_get_int(type) == 1 ? 1 : 0;
    json_object *onoff = member(detail, "onoff");
    if (!onoff)
        return 2;
    rec.trigType = TRIG_TYPE_ONOFF;
    rec.onoff = json_object_get_int(onoff) > 0 ? 1 : 0;
    rec.lastVal = -1;
    return addHueTrig(rec) ? 0 : 2;
}

int hue_trig_unregister(uint32_t seqNum)
{
    HUE_DEBUG("Into hue_trig_unregister, seqNum(%u)", seqNum);
    for (int32_t i = l_trigRecHead; i != -1;) {
        const int32_t next = l_trigRec[i].next;
        if (l_trigRec[i].reqHeader.seqNum == seqNum)
            delHueTrig(i);
        i = next;
    }
    return 0;
}

int32_t hue_regTrigger(const IotMsg &req, IotMsg &)
{
    HUE_DEBUG("Into hue_triggerReg");
    JsonPtr list = jsonParseField(req.list, sizeof req.list);
    // A document that is not an array has no elements to take; array calls on
    // it would abort inside json-c.
    if (!list || !json_object_is_type(list.get(), json_type_array)) {
        HUE_ERROR("error in hue_triggerReg");
        hue_trig_unregister(req.header.seqNum);
        return 1;
    }
    const size_t n = json_object_array_length(list.get());
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(list.get(), i);
        if (!element) {
            HUE_ERROR("error in hue_triggerReg");
            list.reset();
            hue_trig_unregister(req.header.seqNum);
            return 1;
        }
        if (hue_trig_register(&req, element) != 0) {
            list.reset();
            hue_trig_unregister(req.header.seqNum);
            return 1;
        }
    }
    return 0;
}

}  // namespace hue
