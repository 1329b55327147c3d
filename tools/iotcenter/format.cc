/*
 * Turns received texts into lines for a person: replyTable picks a table by operation and object,
 * and triggerLine condenses a notice into one line. Both parse with parseWhole and treat a
 * document of the wrong shape as a normal case: the table functions return no lines, while
 * triggerLine falls back to a summary or the raw text. Values read from a document are borrowed
 * from it, so they are copied into strings before the document is released. Text goes through
 * printable before it is measured or cut, because width and clip count UTF-8 lead bytes.
 */
#include "tools/iotcenter/format.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>

namespace iotcenter {

namespace {

// A long name (the controller may pad one to the list's full size) must not
// push the other columns off the screen.
constexpr size_t MAX_CELL = 32;
// Counted in code points over the finished line, clock and sequence number included.
constexpr size_t MAX_TRIGGER_LINE = 400;
const char ELLIPSIS[] = "\xE2\x80\xA6";

// Code points, which is what a terminal advances by for all but wide characters.
size_t width(const std::string &s)
{
    // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte letter such
    // as U+00E9 counts as one.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// s must be valid UTF-8, so a cut never splits a character.
std::string clip(const std::string &s, size_t max)
{
    if (width(s) <= max)
        return s;
    // One place is kept for the ellipsis: "abcdef" cut to 4 becomes "abc" and the ellipsis. max
    // must be at least 1, or this subtraction wraps around.
    size_t keep = max - 1, n = 0, i = 0;
    for (; i < s.size(); ++i) {
        // The loop stops at the lead byte of the first character that does not fit, so the
        // continuation bytes of the last kept one are still taken.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == keep)
                break;
            ++n;
        }
    }
    return s.substr(0, i) + ELLIPSIS;
}

std::string jsonText(json_object *v)
{
    return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// v must be a JSON string: for other types json-c reports a length of 0. Passing the length keeps
// zero bytes inside the string.
std::string stringOf(json_object *v)
{
    return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

// entry.section.key, else entry.key: a scan lists bare "fixed" records.
// Null when missing or JSON null.
json_object *member(json_object *entry, const char *section, const char *key)
{
    // The section wins over the bare key, even when its value is JSON null, which json-c
    // represents as a null pointer. The result is borrowed from entry and must not be released.
    json_object *sec = nullptr, *v = nullptr;
    if (json_object_object_get_ex(entry, section, &sec) && json_object_is_type(sec, json_type_object) &&
        json_object_object_get_ex(sec, key, &v))
        return v;
    if (json_object_object_get_ex(entry, key, &v))
        return v;
    return nullptr;
}

std::string wholeCell(json_object *v)
{
    if (!v)
        return "-";
    // Strings are shown without their JSON quotes, other types as JSON text. An empty string
    // becomes a pair of quotes, so it can be told from the "-" of a missing value.
    std::string s = json_object_is_type(v, json_type_string) ? stringOf(v) : jsonText(v);
    if (s.empty())
        return "\"\"";
    return printable(s, false);
}

std::string cell(json_object *v) { return v ? clip(wholeCell(v), MAX_CELL) : "-"; }

// A switch-like value as one of two words; anything else as it is.
std::string flag(json_object *v, const char *yes, const char *no)
{
    if (json_object_is_type(v, json_type_boolean))
        return json_object_get_boolean(v) ? yes : no;
    if (json_object_is_type(v, json_type_int)) {
        int64_t n = json_object_get_int64(v);
        // Only 0 and 1 are translated; a 2 falls through and is shown as "2". A null v matches
        // neither type and ends up as "-" in cell.
        if (n == 0 || n == 1)
            return n ? yes : no;
    }
    return cell(v);
}

std::string onCell(json_object *v) { return flag(v, "on", "off"); }
std::string onlineCell(json_object *v) { return flag(v, "online", "offline"); }
std::string linkedCell(json_object *v) { return flag(v, "yes", "no"); }

// One table column: member looks up section and key in each entry, and show turns the result into
// text. show must cope with null, which it gets for an entry that lacks the value.
struct Column {
    const char *head;
    const char *section;
    const char *key;
    std::string (*show)(json_object *);
};

const Column LIGHT_COLUMNS[] = {
    {"id", "fixed", "id", cell},
    {"name", "fixed", "name", cell},
    {"on", "detail", "on", onCell},
    {"online", "detail", "isOnline", onlineCell},
    {"space id", "detail", "spaceId", cell},
};

const Column BRIDGE_COLUMNS[] = {
    {"id", "fixed", "id", cell},
    {"mac", "fixed", "mac", cell},
    {"ip", "detail", "ip", cell},
    {"name", "fixed", "name", cell},
    {"linked", "detail", "linked", linkedCell},
};

// Per-element failures (a set result for an unknown light, why a bridge is
// not reachable) sit in "error". Shown whole: the reason is at its end
// ("not reachable: identity: certificate ..."), and as the last column it
// pushes nothing off the screen.
const Column ERROR_COLUMN = {"error", "detail", "error", wholeCell};

// Works in two passes: the first finds the widest cell of each column, the second pads to it. With
// "id" above "10a" the column is 3 wide and "id" gets one blank, then the two that separate
// columns. Rows may differ in length.
std::vector<std::string> layout(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> w;
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (w.size() <= i)
                w.push_back(0);
            if (width(r[i]) > w[i])
                w[i] = width(r[i]);
        }
    std::vector<std::string> lines;
    for (const auto &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            if (i > 0)
                line += "  ";
            line += r[i];
            // The last cell of a row is not padded, so lines carry no trailing blanks.
            if (i + 1 < r.size())
                line.append(w[i] - width(r[i]), ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

// Empty unless doc is an array of objects.
template <size_t N>
std::vector<std::string> entryTable(json_object *doc, const Column (&columns)[N], const char *none)
{
    // A null doc, as parseWhole returns for text that is not JSON, fails this test too.
    if (!json_object_is_type(doc, json_type_array))
        return {};
    size_t n = json_object_array_length(doc);
    if (n == 0)
        return {none};
    bool errors = false;
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(doc, i);
        // A single element that is not an object gives up the whole table, so that no part of the
        // list is silently left out.
        if (!json_object_is_type(e, json_type_object))
            return {};
        // The error column is added when at least one entry has an error; entries without one then
        // show "-" there.
        errors = errors || member(e, ERROR_COLUMN.section, ERROR_COLUMN.key);
    }
    std::vector<Column> cols(columns, columns + N);
    if (errors)
        cols.push_back(ERROR_COLUMN);
    std::vector<std::vector<std::string>> rows(1);
    for (const Column &c : cols)
        rows[0].push_back(c.head);
    for (size_t i = 0; i < n; ++i) {
        json_object *e = json_object_array_get_idx(doc, i);
        rows.emplace_back();
        // Rows hold one cell for each entry of cols, in the same order as the headings.
        for (const Column &c : cols)
            rows.back().push_back(c.show(member(e, c.section, c.key)));
    }
    return layout(rows);
}

// {"scanning":bool,"new":[lights]}; empty when it has neither member in shape.
std::vector<std::string> lightScan(json_object *doc)
{
    if (!json_object_is_type(doc, json_type_object))
        return {};
    json_object *scanning = nullptr, *found = nullptr;
    // A "scanning" of the wrong type is treated as absent, whereas a "new" that is not an array
    // gives up the whole reply.
    bool haveScanning = json_object_object_get_ex(doc, "scanning", &scanning) &&
                        json_object_is_type(scanning, json_type_boolean);
    bool haveNew = json_object_object_get_ex(doc, "new", &found);
    if (haveNew && !json_object_is_type(found, json_type_array))
        return {};
    if (!haveScanning && !haveNew)
        return {};
    // {"scanning":false,"new":[]} becomes "scan finished: no new lights", {"scanning":true} alone
    // becomes "scan running", and {"new":[]} alone "no new lights".
    std::string state;
    if (haveScanning)
        state = json_object_get_boolean(scanning) ? "scan running" : "scan finished";
    if (!haveNew)
        return {state};
    if (!state.empty())
        state += ": ";
    if (json_object_array_length(found) == 0)
        return {state + "no new lights"};
    std::vector<std::string> table = entryTable(found, LIGHT_COLUMNS, "");
    // The empty list was dealt with above, so no lines here means that an element was not an
    // object.
    if (table.empty())
        return {};
    table.insert(table.begin(), state + "new lights:");
    return table;
}

enum class Shape { None, Lights, Bridges, LightScan };

// Maps a request to the layout its reply should have. act and act_QR count for whatever object
// they name; a pair that is not matched here gets no table, and its list is left to the caller.
Shape shapeOf(const std::string &op, const std::string &object)
{
    if (op == "act" || op == "act_QR")
        return Shape::Lights;
    if (object == "light" && (op == "get" || op == "getlist" || op == "set"))
        return Shape::Lights;
    if (object == "all" && op == "getlist")
        return Shape::Lights;
    if (op == "getscan" && (object == "light" || object == "all"))
        return Shape::LightScan;
    if (object == "huebridge" && (op == "get" || op == "getlist" || op == "getscan" || op == "link"))
        return Shape::Bridges;
    return Shape::None;
}

// ---------------------------------------------------------------- triggers

// The one element of a daemon's trigger notice:
// [{"fixed":{"id":LIGHT,"module":"hue","category":C},"detail":{"triggered":0|1}}]
bool noticeParts(json_object *doc, std::string &light, std::string &category, int &triggered)
{
    if (!json_object_is_type(doc, json_type_array) || json_object_array_length(doc) != 1)
        return false;
    json_object *e = json_object_array_get_idx(doc, 0), *fixed, *detail, *id, *cat, *t;
    // Each test relies on the pointer set by the one before it, so the order must stay. json-c
    // answers false for a lookup in anything but an object, which is why e and fixed need no type
    // check of their own.
    if (!json_object_object_get_ex(e, "fixed", &fixed) || !json_object_object_get_ex(e, "detail", &detail) ||
        !json_object_object_get_ex(fixed, "id", &id) || !json_object_is_type(id, json_type_string) ||
        !json_object_object_get_ex(detail, "triggered", &t) || !json_object_is_type(t, json_type_int))
        return false;
    // The outputs are written only once the required members have been found; a missing category
    // is no failure and becomes an empty string.
    light = stringOf(id);
    category = json_object_object_get_ex(fixed, "category", &cat) && json_object_is_type(cat, json_type_string)
                   ? stringOf(cat)
                   : "";
    triggered = json_object_get_int(t);
    return true;
}

std::string scalar(json_object *v)
{
    if (!json_object_is_type(v, json_type_string))
        return v ? jsonText(v) : "null";
    // "hall" stays bare, but "hall 2" is quoted, since its blank would look like the start of
    // another pair.
    std::string s = stringOf(v);
    // Quoted only where a bare word would run into the next pair.
    if (s.empty() || s.find_first_of(" =;\"") != std::string::npos)
        return jsonText(v);
    return s;
}

// Appends v to out as dotted pairs: {"fixed":{"id":"3"},"detail":{"on":1}} gives "fixed.id=3
// detail.on=1". Only objects are descended into; an array under a key is written as its JSON text.
void summarise(json_object *v, const std::string &prefix, std::string &out)
{
    if (json_object_is_type(v, json_type_object) && json_object_object_length(v) > 0) {
        struct json_object_iterator it = json_object_iter_begin(v), end = json_object_iter_end(v);
        for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
            json_object *m = json_object_iter_peek_value(&it);
            std::string key = prefix + json_object_iter_peek_name(&it);
            if (json_object_is_type(m, json_type_object) && json_object_object_length(m) > 0) {
                // The recursion is bounded, because json-c's parser limits how deeply a document
                // may be nested.
                summarise(m, key + ".", out);
            } else {
                // The separator is written before a pair and not after it, so the text does not
                // end in a blank.
                if (!out.empty() && out.back() != ' ')
                    out += ' ';
                out += key + "=" + (json_object_is_type(m, json_type_object) ? "{}" : scalar(m));
            }
        }
        return;
    }
    // Reached for anything but an object with members; an empty object is shown as "{}" by scalar.
    if (!out.empty() && out.back() != ' ')
        out += ' ';
    out += scalar(v);
}

}  // namespace

std::string validUtf8(const std::string &s)
{
    static const char REPL[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; lead
        // bytes above 0xF4 would go beyond U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            out += REPL;
            ++i;
            continue;
        }
        // Tested before the loop reads s[i + k], so a sequence cut off by the end of the text is
        // not read past it.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses what has the right bit pattern but is still invalid: E0 80 80 is an overlong 0,
        // ED A0 80 is the surrogate U+D800, and F4 90 80 80 is 0x110000.
        if (ok && ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += REPL;
            // Only the first byte is consumed, so the ones after it get their own chance: E2
            // followed by "A" gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

json_object *parseWhole(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    // The length includes the zero byte, so a number at the very end is complete.
    json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1));
    // The text null gives a null pointer in json-c even on success, so it is reported like text
    // that does not parse.
    bool whole = obj && json_tokener_get_error(tok) == json_tokener_success;
    if (whole) {
        // The parser stops after the first value, so the rest is checked here: "1 \n" is accepted,
        // "1 x" is not.
        for (size_t i = json_tokener_get_parse_end(tok); i < text.size(); ++i)
            if (!std::strchr(" \t\r\n", text[i])) {
                whole = false;
                break;
            }
    }
    json_tokener_free(tok);
    if (!whole) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

std::string printable(const std::string &s, bool keepLines)
{
    // Made valid first: after that a 0xC2 byte can only be a lead byte with its continuation byte
    // behind it, which the C1 test below relies on.
    std::string v = validUtf8(s), out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == '\n' || c == '\t')
            out += keepLines ? static_cast<char>(c) : ' ';
        else if (c < 0x20 || c == 0x7F)
            out += '?';
        else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) < 0xA0) {
            out += '?';  // U+0080..U+009F: C1 controls, CSI among them
            // Skips the second byte too, so the pair becomes a single '?'.
            ++i;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::vector<std::string> replyTable(const std::string &op, const std::string &object, const std::string &list)
{
    Shape shape = shapeOf(op, object);
    if (shape == Shape::None)
        return {};
    json_object *doc = parseWhole(list);
    std::vector<std::string> lines;
    switch (shape) {
    case Shape::Lights: lines = entryTable(doc, LIGHT_COLUMNS, "(no lights)"); break;
    case Shape::Bridges: lines = entryTable(doc, BRIDGE_COLUMNS, "(no bridges)"); break;
    case Shape::LightScan: lines = lightScan(doc); break;
    case Shape::None: break;
    }
    // The lines are copies, so the document can go. A null doc is allowed here.
    json_object_put(doc);
    return lines;
}

std::string triggerLine(const std::string &clock, uint32_t seq, const std::string &list)
{
    std::string line = clock + " trigger seq=" + std::to_string(seq);
    json_object *doc = parseWhole(list);
    std::string light, category, what;
    int triggered = 0;
    // A notice in the daemon's own shape becomes, for instance, "CLOCK trigger seq=501 light 3
    // (hall): triggered". In this case what stays empty and nothing is appended below.
    if (doc && noticeParts(doc, light, category, triggered)) {
        line += " light " + light;
        if (!category.empty())
            line += " (" + category + ")";
        line += triggered == 1 ? ": triggered" : triggered == 0 ? ": cleared" : ": triggered=" + std::to_string(triggered);
    } else if (json_object_is_type(doc, json_type_array)) {
        const size_t n = json_object_array_length(doc);
        for (size_t i = 0; i < n; ++i) {
            std::string one;
            summarise(json_object_array_get_idx(doc, i), "", one);
            // Each element is summarised into its own string, so the blank between pairs starts
            // afresh after the "; ".
            what += (i > 0 ? "; " : "") + one;
        }
    } else if (doc) {
        summarise(doc, "", what);
    } else {
        what = list;
    }
    json_object_put(doc);
    if (!what.empty())
        line += ": " + what;
    // ID, category and raw text went into the line as received, so the control characters of all
    // of them are replaced here. This has to come before clip, which needs valid UTF-8.
    return clip(printable(line, false), MAX_TRIGGER_LINE);
}

}  // namespace iotcenter
