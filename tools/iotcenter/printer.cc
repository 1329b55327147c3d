/*
 * Turns each Event into lines for a Sink, as readable text or as one JSON object. makePrinter
 * picks the class, and the caller then hands events to show, which switches on the kind and reads
 * just the fields that kind uses. In text form, replies and notices go on to showMessage, which
 * tries a trigger line or a table first and falls back to showList. A printer keeps only a
 * reference to its Sink, so the Sink must outlive it.
 */
#include "tools/iotcenter/printer.h"

#include <json-c/json.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/iotcenter/format.h"

namespace iotcenter {

void StdSink::out(const std::string &line)
{
    // Written by length, so a zero byte inside the line does not cut it short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // stdout is fully buffered on a pipe or file; without the flush a reader there would see
    // events late and in lumps.
    std::fflush(stdout);
}

void StdSink::err(const std::string &line)
{
    // What was printed before the error stays before it.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

namespace {

// A null return tells showMessage to print the bare number: -3201 shows as "result=-3201
// (controller code 3)", 7 as "result=7".
const char *resultMeaning(int32_t r)
{
    switch (r) {
    case 0: return "ok";
    case 1: return "failed";
    case 2: return "controller code 1";
    case -3201: return "controller code 3";
    case -3002: return "controller code 4";
    default: return nullptr;
    }
}

std::string wallClock()
{
    std::time_t t = std::time(nullptr);
    struct tm tm;
    char buf[16];
    // The eight characters and their terminating zero fit in buf. The fallback has the same width
    // as a real time.
    if (!localtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0)
        return "--:--:--";
    return buf;
}

// These names are both the "event" value of the JSON lines and the label in showMessage, so
// renaming one changes what scripts parse.
const char *kindName(Event::Kind k)
{
    switch (k) {
    case Event::Kind::Registration: return "registration";
    case Event::Kind::Request: return "request";
    case Event::Kind::Reply: return "reply";
    case Event::Kind::Notice: return "notice";
    case Event::Kind::Envelope: return "envelope";
    case Event::Kind::Echo: return "echo";
    case Event::Kind::Error: return "error";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "?";
}

}  // namespace

// ---------------------------------------------------------------- text

std::string TextPrinter::readable(const std::string &s) const
{
    // Text that arrived from elsewhere, for one line: on a terminal its
    // control characters could move the cursor or retitle the window.
    return tables_ ? printable(s, false) : validUtf8(s);
}

void TextPrinter::show(const Event &e)
{
    switch (e.kind) {
    case Event::Kind::Registration:
        sink_.out(readable("<- registration: module \"" + e.module + "\", objects \"" + e.objects + "\", endpoint " +
                           std::to_string(e.endpoint)));
        return;
    case Event::Kind::Request: {
        std::string line = "-> " + e.op + " " + e.object + "  seq=" + std::to_string(e.seq);
        if (!e.param.empty())
            line += " param=" + e.param;
        // "hue" is the default in Request, so the module takes up room only when the request
        // overrides it. The same goes for reserved and its default of 0.
        if (e.module != "hue")
            line += " module=" + e.module;
        if (e.reserved != 0)
            line += " reserved=" + std::to_string(e.reserved);
        sink_.out(readable(line));
        if (e.list.empty())
            return;
        // The person typed the list; one compact line echoes it without
        // pushing the reply's table off the screen.
        if (tables_) {
            // A null doc means the list did not parse, and the raw text is shown instead. The
            // serialized string belongs to doc, so doc is released only after readable has made
            // its copy.
            json_object *doc = parseWhole(e.list);
            sink_.out("   " + readable(doc ? json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN |
                                                                                JSON_C_TO_STRING_NOSLASHESCAPE)
                                       : e.list));
            json_object_put(doc);
            return;
        }
        showList(e.list);
        return;
    }
    case Event::Kind::Reply:
    case Event::Kind::Notice:
        showMessage(e);
        return;
    case Event::Kind::Envelope:
        // Built from fixed text and numbers alone, so it does not go through readable.
        sink_.out("<- envelope of unknown type " + std::to_string(e.type) + " from endpoint " +
                  std::to_string(e.sender) + " (ignored)");
        return;
    case Event::Kind::Echo:
        sink_.out(readable(e.text));
        return;
    case Event::Kind::Error:
        sink_.err("iotcenter: " + validUtf8(e.text));
        return;
    }
}

// Builds one head line, then the list below it. A reply with seq 5, result 0 and no param gives
// "<- reply seq=5 result=0 (ok)"; a notice also names its op, object and module. With tables, a
// trig_notice returns early as a single line, without its result or param.
void TextPrinter::showMessage(const Event &e)
{
    const bool notice = e.kind == Event::Kind::Notice;
    if (tables_ && notice && e.op == "trig_notice") {
        sink_.out("<- " + triggerLine(wallClock(), e.seq, e.list));
        return;
    }
    std::string line = std::string("<- ") + kindName(e.kind);
    if (notice)
        line += " " + e.op + "/" + e.object + " to " + e.module;
    line += " seq=" + std::to_string(e.seq) + " result=" + std::to_string(e.result);
    if (const char *m = resultMeaning(e.result))
        line += std::string(" (") + m + ")";
    if (!e.param.empty())
        line += " param=" + e.param;
    sink_.out(readable(line));
    if (e.list.empty()) {
        sink_.out("   (empty list)");
        return;
    }
    if (tables_ && !notice) {
        // An empty table means there is no tabular form for this reply, and the list is then shown
        // by showList.
        std::vector<std::string> table = replyTable(e.op, e.object, e.list);
        if (!table.empty()) {
            for (const auto &t : table)
                sink_.out("   " + t);
            return;
        }
    }
    showList(e.list);
}

// Pretty JSON when the whole text parses, else the raw text; indented.
void TextPrinter::showList(const std::string &text)
{
    std::string shown;
    json_object *obj = parseWhole(text);
    if (obj) {
        // Empty containers are spelled out here so that they take one line, whatever the pretty
        // style would do with them.
        if (json_object_is_type(obj, json_type_array) && json_object_array_length(obj) == 0)
            shown = "[]";
        else if (json_object_is_type(obj, json_type_object) && json_object_object_length(obj) == 0)
            shown = "{}";
        else
            shown = json_object_to_json_string_ext(
                obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
    } else {
        shown = text;
    }
    // shown already holds its own copy of the text, so the object can go; json_object_put accepts
    // null.
    json_object_put(obj);
    // Cleaned before the split, so the result must still hold the newlines that the loop below
    // looks for.
    shown = tables_ ? printable(shown, true) : validUtf8(shown);
    size_t start = 0;
    // The <= lets the piece after the last newline through, even an empty one. "a\nb" has size 3:
    // start goes 0, 2, 4 and prints two lines.
    while (start <= shown.size()) {
        size_t nl = shown.find('\n', start);
        if (nl == std::string::npos)
            nl = shown.size();
        sink_.out("   " + shown.substr(start, nl - start));
        start = nl + 1;
    }
}

// ---------------------------------------------------------------- JSON

namespace {

// JSON text must be UTF-8, hence validUtf8 first. The explicit length keeps zero bytes, and the
// object takes ownership of the new string, so nothing is freed here.
void addText(json_object *o, const char *key, const std::string &value)
{
    std::string v = validUtf8(value);
    json_object_object_add(o, key, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
}

}  // namespace

// Collects the fields of one kind in a single object that owns them all. Text keys are written
// even when the value is empty, so a script finds the same keys in each event of a kind.
void JsonPrinter::show(const Event &e)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "event", json_object_new_string(kindName(e.kind)));
    switch (e.kind) {
    case Event::Kind::Registration:
        addText(o, "module", e.module);
        addText(o, "objects", e.objects);
        json_object_object_add(o, "endpoint", json_object_new_int(e.endpoint));
        break;
    case Event::Kind::Request:
        // A sequence number can be as high as 4294967295, past the 2147483647 that
        // json_object_new_int can hold.
        json_object_object_add(o, "seq", json_object_new_int64(e.seq));
        addText(o, "op", e.op);
        addText(o, "object", e.object);
        addText(o, "module", e.module);
        addText(o, "param", e.param);
        addText(o, "list", e.list);
        break;
    case Event::Kind::Reply:
    case Event::Kind::Notice:
        json_object_object_add(o, "seq", json_object_new_int64(e.seq));
        json_object_object_add(o, "reserved", json_object_new_int64(e.reserved));
        addText(o, "op", e.op);
        addText(o, "object", e.object);
        addText(o, "module", e.module);
        addText(o, "param", e.param);
        json_object_object_add(o, "result", json_object_new_int(e.result));
        addText(o, "list", e.list);
        break;
    case Event::Kind::Envelope:
        json_object_object_add(o, "type", json_object_new_int(e.type));
        json_object_object_add(o, "sender", json_object_new_int(e.sender));
        break;
    case Event::Kind::Echo:
        addText(o, "text", e.text);
        break;
    case Event::Kind::Error:
        addText(o, "message", e.text);
        break;
    }
    // The plain style adds no line breaks, and those inside strings are escaped, which keeps one
    // event to one line. The string lives in o, so it must be written before o is released.
    sink_.out(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(o);
}

std::unique_ptr<Printer> makePrinter(const Options &opt, Sink &sink)
{
    // json is tested first and wins over table, which only the text printer knows.
    if (opt.json)
        return std::make_unique<JsonPrinter>(sink);
    return std::make_unique<TextPrinter>(sink, opt.table);
}

}  // namespace iotcenter
