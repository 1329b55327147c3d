// The module hue_trigger: automation triggers on the on/off state of lights.
//
// The IoT center registers triggers ("trig_reg") and removes them
// ("trig_unreg") by the sequence number of the registering request. After
// every refresh of the light cache, and after a set-light request that the
// controller accepted, the trigger pass compares each watched light's "on"
// value with the one its trigger saw last and sends "trig_notice" messages to
// the module "automation".
//
// The store is 800 fixed slots in static storage. Used slots are chained into
// one doubly linked list in the order of their addition; free slots are found
// by a scan from slot 0. Nothing is persisted: a restart starts empty.
#ifndef HUE_TRIGGER_TRIGGER_H
#define HUE_TRIGGER_TRIGGER_H

#include <json-c/json.h>

#include <cstdint>

#include "core/link/msg.h"

namespace hue {

constexpr int32_t TRIG_REC_MAX = 800;
constexpr size_t TRIG_ID_SIZE = 256;
constexpr size_t TRIG_CATEGORY_SIZE = 64;
constexpr int32_t TRIG_TYPE_ONOFF = 0;

struct TrigRec {
    IotMsgHeader reqHeader;  // the registering request's header; seqNum is the handle
    char id[TRIG_ID_SIZE];   // the watched light
    char category[TRIG_CATEGORY_SIZE];
    int32_t trigType;        // always TRIG_TYPE_ONOFF
    int32_t onoff;           // the state that fires: 1 on, 0 off
    int32_t lastVal;         // last "on" value seen; -1 before the first
    int32_t checkOnce;       // 1: evaluated at one pass, then removed
    int32_t pre;             // used list links; -1 for none
    int32_t next;
    int32_t used;
};

extern TrigRec l_trigRec[TRIG_REC_MAX];
extern int32_t l_trigRecHead;
extern int32_t l_trigRecTail;

// --- store ---

// Resets every slot (start-up). The list ends stay as they are.
void hue_trig_init();
// Clears one slot without unlinking it; an index outside the store is refused.
void resetHueTrig(int32_t idx);
// Copies rec (all but its links and used flag) into the lowest free slot and
// appends it to the used list. False when all slots are used.
bool addHueTrig(const TrigRec &rec);
// Unlinks the used record at idx and resets its slot.
void delHueTrig(int32_t idx);

// --- registration ---

// "trig_reg": registers every element of the request's list, all or nothing.
// 0 on success, 1 on failure (every record with the request's seqNum removed).
int32_t hue_regTrigger(const IotMsg &req, IotMsg &reply);
// Registers one element. 0 on success, 2 on failure.
int hue_trig_register(const IotMsg *req, json_object *element);
// Removes every record registered with seqNum. Always 0.
int hue_trig_unregister(uint32_t seqNum);
// Asks the controller whether id is a light: 0 valid, other invalid, 2 when
// the call fails or id is null.
uint32_t hue_trig_checkId(const char *id);

// --- detection ---

// The trigger pass over the whole used list; check-once records are removed.
void hue_trig_detectAll();
void detectHueTrig(const char *id, int32_t trigType);
void detectHueOnffTrig(const char *id);
void catchHueTrig(const char *id, int32_t trigType, int32_t value);
void sendTrigNotice(int32_t idx, int32_t triggered);

}  // namespace hue

#endif
