/* Which names, types and values are valid. */
#include "uci_internal.h"

/* Byte classes of the C locale, whatever locale the process runs in. */
static int is_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/*
 * Names (sections, options) take [A-Za-z0-9_], and so does the `package`
 * statement's name with '-' as well; types, and the package names given to
 * uci_load, any printable ASCII but the space.
 */
int uci_valid_str(const char *s, int name, int package)
{
    if (!*s)
        return 0;
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (is_alnum(c) || c == '_' || (c == '-' && package))
            continue;
        if (name || c < 33 || c > 126)
            return 0;
    }
    return 1;
}

int uci_valid_name(const char *s) { return uci_valid_str(s, 1, 0); }
int uci_valid_package(const char *s) { return uci_valid_str(s, 0, 1); }
int uci_valid_type(const char *s) { return uci_valid_str(s, 0, 0); }

/* A value in the save directory: no control character but tab, LF and CR. */
int uci_valid_text(const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c < 32 && c != '\t' && c != '\n' && c != '\r')
            return 0;
    }
    return 1;
}

