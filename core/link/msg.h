// The records exchanged with the IoT center. They are handed to the messaging
// library exactly as they lie in memory: 32-bit integers in host byte order,
// every offset and size below is part of the wire format.
#ifndef HUE_CORE_LINK_MSG_H
#define HUE_CORE_LINK_MSG_H

#include <cstddef>
#include <cstdint>

#include <osmsg.h>

namespace hue {

constexpr int32_t CMSG_IOT_MSG = 2000;
constexpr int32_t CMSG_IOT_REG = 2002;
constexpr int HUE_ENDPOINT = 13;
constexpr int IOT_CENTER_ENDPOINT = 6;

constexpr size_t IOT_TEXT_SIZE = 32;
constexpr size_t IOT_LIST_SIZE = 143200;
// Longest JSON text that fits `list` with its terminating zero byte.
constexpr size_t IOT_LIST_MAX_TEXT = IOT_LIST_SIZE - 1;

// The 140 bytes ahead of `list`: echoed in replies, kept by trigger records.
struct IotMsgHeader {
    uint32_t seqNum;
    uint32_t reserved;
    char op[IOT_TEXT_SIZE];
    char object[IOT_TEXT_SIZE];
    char module[IOT_TEXT_SIZE];
    char param[IOT_TEXT_SIZE];
    int32_t result;
};

struct IotMsg {
    IotMsgHeader header;
    char list[IOT_LIST_SIZE];
};

struct IotRegInfo {
    char objects[256];
    char module[IOT_TEXT_SIZE];
    int32_t endpointId;
};

}  // namespace hue

// Global, so that it completes the library's `struct MsgEnvelope`.
struct MsgEnvelope {
    int32_t type;
    int32_t senderId;
    union Body {
        hue::IotMsg iot;
        hue::IotRegInfo reg;
        unsigned char raw[143340];
    } body;
    unsigned char spare[12];
};

namespace hue {

static_assert(offsetof(IotMsgHeader, seqNum) == 0);
static_assert(offsetof(IotMsgHeader, reserved) == 4);
static_assert(offsetof(IotMsgHeader, op) == 8);
static_assert(offsetof(IotMsgHeader, object) == 40);
static_assert(offsetof(IotMsgHeader, module) == 72);
static_assert(offsetof(IotMsgHeader, param) == 104);
static_assert(offsetof(IotMsgHeader, result) == 136);
static_assert(sizeof(IotMsgHeader) == 140);

static_assert(offsetof(IotMsg, header) == 0);
static_assert(offsetof(IotMsg, list) == 140);
static_assert(sizeof(IotMsg) == 143340);

static_assert(offsetof(IotRegInfo, objects) == 0);
static_assert(offsetof(IotRegInfo, module) == 256);
static_assert(offsetof(IotRegInfo, endpointId) == 288);
static_assert(sizeof(IotRegInfo) == 292);

static_assert(offsetof(MsgEnvelope, type) == 0);
static_assert(offsetof(MsgEnvelope, senderId) == 4);
static_assert(offsetof(MsgEnvelope, body) == 8);
static_assert(sizeof(MsgEnvelope::Body) == 143340);
static_assert(offsetof(MsgEnvelope, spare) == 143348);
static_assert(sizeof(MsgEnvelope) == OSMSG_ENVELOPE_SIZE);
static_assert(sizeof(MsgEnvelope) == 143360);

static_assert(offsetof(MsgCtx, fd) == 0);
static_assert(sizeof(MsgCtx) == 224);

}  // namespace hue

#endif
