// What iotcenter has to show: one record for every kind of event, filled by
// the center, shown by a printer (printer.h).
#ifndef IOTCENTER_EVENT_H
#define IOTCENTER_EVENT_H

#include <cstdint>
#include <string>

namespace iotcenter {

struct Event {
    enum class Kind {
        Registration,  // module, objects, endpoint
        Request,       // what was sent: seq, op, object, module, param, list, reserved
        Reply,         // the header and list received: seq .. list, reserved, result
        Notice,        // as Reply: any other message that arrived
        Envelope,      // an envelope of unknown type: type, sender
        Echo,          // a script's echo: text
        Error,         // text
    };
    explicit Event(Kind k) : kind(k) {}

    Kind kind;
    uint32_t seq = 0;
    uint32_t reserved = 0;
    int32_t result = 0;
    std::string op, object, module, param, list;
    std::string objects;   // Registration
    int32_t endpoint = 0;  // Registration
    int32_t type = 0;      // Envelope
    int32_t sender = 0;    // Envelope
    std::string text;      // Echo, Error
};

}  // namespace iotcenter

#endif
