// The trigger pass: watched lights' "on" values against what each trigger saw
// last, and the notices to the module "automation".
#include <cstring>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "core/link/msglink.h"
#include "lights/lookup.h"
#include "trigger/trigger.h"

namespace hue {

namespace {

// One notice at a time, sent before the next is built; static because an
// IotMsg is too large for a router's stack.
IotMsg l_notice;

}  // namespace

void hue_trig_detectAll()
{
    for (int32_t i = l_trigRecHead; i != -1;) {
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
    HUE_DEBUG(2, "Into hue_trigger_detect, id(%s) type(%d)", id, trigType);
    if (trigType == TRIG_TYPE_ONOFF)
        detectHueOnffTrig(id);
}

void detectHueOnffTrig(const char *id)
{
    json_object *detail = hue_getDetailJsonById(id);
    if (!detail) {
        HUE_ERROR(2, "cannot find id: %s", id);
        return;
    }
    // A JSON null says no more about the state than a missing member.
    json_object *on = nullptr;
    if (!json_object_object_get_ex(detail, "on", &on) || !on) {
        HUE_ERROR(2, "dev %s has no \"on\" attr.", id);
        return;
    }
    catchHueTrig(id, TRIG_TYPE_ONOFF, json_object_get_int(on));
}

void catchHueTrig(const char *id, int32_t trigType, int32_t value)
{
    HUE_DEBUG(2, "Into catchHueTrig, trigType(%d), data(%d)", trigType, value);
    for (int32_t i = l_trigRecHead; i != -1; i = l_trigRec[i].next) {
        TrigRec &r = l_trigRec[i];
        if (r.trigType != trigType || std::strcmp(r.id, id) != 0)
            continue;
        if (r.lastVal == -1) {
            r.lastVal = value;
            if (value == r.onoff)
                sendTrigNotice(i, 1);
            HUE_DEBUG(2, "\n\n\nfirst value\n\n");
        } else if (value != r.lastVal) {
            HUE_DEBUG(2, "\n\n\ncatch the trigger\n\n");
            r.lastVal = value;
            if (r.checkOnce == 0)
                sendTrigNotice(i, value == r.onoff ? 1 : 0);
        }
    }
}

void sendTrigNotice(int32_t idx, int32_t triggered)
{
    HUE_DEBUG(2, "Send trigger notice, idx(%d) triggered(%d)", idx, triggered);
    const TrigRec &r = l_trigRec[idx];
    std::memset(&l_notice, 0, sizeof(l_notice));
    l_notice.header.seqNum = r.reqHeader.seqNum;
    fieldCopy(l_notice.header.op, "trig_notice");
    fieldCopy(l_notice.header.object, "trigger");
    fieldCopy(l_notice.header.module, "automation");
    l_notice.header.result = 0;

    JsonPtr array(json_object_new_array());
    if (!array) {
        HUE_ERROR(2, "Failed to create a json array");
        return;
    }
    JsonPtr fixed(json_object_new_object());
    JsonPtr detail(json_object_new_object());
    JsonPtr element(json_object_new_object());
    if (!fixed || !detail || !element) {
        HUE_ERROR(2, "Failed to create a new json object");
        HUE_ERROR(2, "error in sendTrigNotice");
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
        HUE_ERROR(2, "error in sendTrigNotice");
        return;
    }
    if (len > IOT_LIST_MAX_TEXT)
        len = IOT_LIST_MAX_TEXT;
    std::memcpy(l_notice.list, text, len);
    array.reset();
    hue_sendReply2IotCenter(&l_notice);
}

}  // namespace hue
