// What iotcenter shows a person: tables of lights and bridges, one-line
// trigger notices. Pure functions of received texts, which may be anything:
// not JSON, not the shape expected, missing members, control characters.
#ifndef IOTCENTER_FORMAT_H
#define IOTCENTER_FORMAT_H

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace iotcenter {

// Received texts are arbitrary bytes; JSON consumers (and Python's strict
// decoders) choke on invalid UTF-8, so such bytes become U+FFFD.
std::string validUtf8(const std::string &s);

// The document when the whole text is one JSON value (blanks may follow),
// else null. Release it with json_object_put.
json_object *parseWhole(const std::string &text);

// Valid UTF-8 in which C0, DEL and C1 control characters became '?', so a
// received text cannot drive the terminal. With keepLines, newlines and tabs
// stay; otherwise they become blanks.
std::string printable(const std::string &s, bool keepLines);

// The lines of a table for the list of a reply to OP OBJECT (without
// indentation). Empty when OP OBJECT has no table or the list is not shaped
// as expected: the caller then prints the list as it is.
std::vector<std::string> replyTable(const std::string &op, const std::string &object, const std::string &list);

// One line for a trigger notice: "CLOCK trigger seq=N light ID (CATEGORY):
// triggered|cleared". N is the sequence number the trigger was registered
// with. A document of another shape is summarised, text that is not JSON is
// shown as it is.
std::string triggerLine(const std::string &clock, uint32_t seq, const std::string &list);

}  // namespace iotcenter

#endif
