// A loaded package, or a failed load, as text that names everything a reader
// decides: the result code, the parse error's message, each section's type,
// name and anonymous flag in order, each option's kind and values. The same
// text from the project's reader and from libuci means they read the file
// alike. Header-only: the unit tests and the fuzz target share it, built
// against either reader.
#ifndef HUE_TESTS_UCI_DUMP_H
#define HUE_TESTS_UCI_DUMP_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <uci.h>

namespace ucidump {

// Printable ASCII as it is; quote, backslash and every other byte escaped.
inline std::string quote(const char *s)
{
    std::string out = "'";
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "'";
}

inline std::string package(uci_package *p)
{
    std::string out;
    uci_element *se = nullptr;
    uci_foreach_element(&p->sections, se)
    {
        uci_section *s = uci_to_section(se);
        out += "config " + quote(s->type) + " " + quote(se->name) + (s->anonymous ? " anonymous\n" : "\n");
        uci_element *oe = nullptr;
        uci_foreach_element(&s->options, oe)
        {
            uci_option *o = uci_to_option(oe);
            if (o->type == UCI_TYPE_STRING) {
                out += "\toption " + quote(oe->name) + " " + quote(o->v.string) + "\n";
                continue;
            }
            out += "\tlist " + quote(oe->name);
            uci_element *ie = nullptr;
            uci_foreach_element(&o->v.list, ie) out += " " + quote(ie->name);
            out += "\n";
        }
    }
    return out;
}

// Loads `name` in a fresh context and describes the outcome. The message is
// given for a parse error only: libuci keeps the last parse error's detail in
// a static buffer and appends it to later messages of other kinds.
inline std::string load(const char *name)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return "no context\n";
    uci_package *p = nullptr;
    const int rc = uci_load(ctx, name, &p);
    std::string out = "rc " + std::to_string(rc) + "\n";
    if (rc == UCI_OK && p) {
        out += "package " + quote(p->e.name) + "\n" + package(p);
    } else if (rc == UCI_ERR_PARSE) {
        char *msg = nullptr;
        uci_get_errorstr(ctx, &msg, "uci");
        out += "error " + quote(msg ? msg : "(none)") + "\n";
        std::free(msg);
    }
    uci_free_context(ctx);
    return out;
}

}  // namespace ucidump

#endif
