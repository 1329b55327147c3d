/* The uncommitted changes of a package loaded by name. */
#include "uci_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Uncommitted changes (`uci set` without `uci commit`) of each package. */
#define UCI_SAVE_DIR "/tmp/.uci"

enum delta_cmd { D_ADD, D_REMOVE, D_CHANGE, D_RENAME, D_REORDER, D_LIST_ADD, D_LIST_DEL };

static void delta_set(struct parser *p, int cmd, const char *sec, const char *opt, const char *value)
{
    struct uci_section *s = uci_find_section(p, sec);
    struct uci_option *o = s && opt ? uci_find_option(p, s, opt) : NULL;
    if (!s && opt)
        return;
    if (!opt && *value && !uci_valid_type(value))
        return;
    if (!*value) {
        /* an empty value removes what there is */
        if (o)
            uci_delete_option(o);
        else if (s && !opt)
            uci_delete_section(s);
        return;
    }
    if (opt) {
        if (uci_set_option(p, s, opt, value) < 0)
            return;
    } else if (!s) {
        if (!(s = uci_new_section(p, value, sec)))
            return;
    } else if (strcmp(s->type, value)) {
        char *t = strdup(value);
        if (!t)
            return;
        /* libuci makes a section anew for a type of another length, and a
         * section made with a name is not anonymous */
        if (strlen(t) != strlen(s->type))
            s->anonymous = false;
        free(s->type);
        s->type = t;
    }
    if (cmd == D_ADD && !opt)
        s->anonymous = true;
}

/*
 * One line of the save directory's file, as `uci changes` shows it:
 * [+-@^|~]package.section[.option][=value]. A line that does not apply (bad
 * syntax, another package, a section or option that is not there) is left
 * out; the rest still apply.
 */
static void delta_line(struct parser *p)
{
    size_t at;
    if (uci_next_arg(p, 0, 0, 0, &at) < 0 || CUR(p))
        return;
    char *arg = p->buf + at;
    static const char cmds[] = "+-\0@^|~";
    int cmd = D_CHANGE;
    for (int c = 0; c < (int)sizeof cmds - 1; c++) {
        if (cmds[c] == *arg) {
            cmd = c;
            break;
        }
    }
    if (cmd != D_CHANGE)
        arg++;

    char *value = strchr(arg, '=');
    if (value)
        *value++ = '\0';
    char *rest = arg;
    const char *pkgname = strsep(&rest, ".");
    const char *sec = strsep(&rest, ".");
    const char *opt = sec ? strsep(&rest, ".") : NULL;
    if ((opt && strsep(&rest, ".")) || !uci_valid_package(pkgname) || (opt && !uci_valid_name(opt)) ||
        (value && !uci_valid_text(value)) || !sec || !uci_valid_name(sec) || (cmd != D_REMOVE && !value))
        return;
    if ((cmd == D_REORDER && opt) || (cmd == D_RENAME && !uci_valid_name(value)) ||
        ((cmd == D_LIST_ADD || cmd == D_LIST_DEL) && !opt))
        return;
    if (strcmp(pkgname, p->pkg->e.name))
        return;

    struct uci_section *s = uci_find_section(p, sec);
    struct uci_option *o = s && opt ? uci_find_option(p, s, opt) : NULL;
    int whole = s && (!opt || o);
    switch (cmd) {
    case D_REORDER:
        if (s)
            uci_reorder(p->pkg, s, (int)strtoul(value, NULL, 10));
        break;
    case D_RENAME:
        if (whole) {
            char *n = strdup(value);
            if (!n)
                break;
            struct uci_element *e = o ? &o->e : &s->e;
            free(e->name);
            e->name = n;
            if (!o)
                s->anonymous = false;
        }
        break;
    case D_REMOVE:
        if (!whole)
            break;
        if (o && o->type == UCI_TYPE_LIST && value && *value) {
            /* a list item by its index */
            int index;
            if (sscanf(value, "%d", &index) != 1)
                break;
            struct uci_element *e, *tmp;
            uci_foreach_element_safe(&o->v.list, tmp, e) {
                if (index-- == 0) {
                    uci_list_del(&e->list);
                    free(e->name);
                    free(e);
                    break;
                }
            }
        } else if (o) {
            uci_delete_option(o);
        } else {
            uci_delete_section(s);
        }
        break;
    case D_LIST_ADD:
        if (s)
            uci_append_list(p, s, opt, value);
        break;
    case D_LIST_DEL:
        if (o && o->type == UCI_TYPE_LIST) {
            struct uci_element *e, *tmp;
            uci_foreach_element_safe(&o->v.list, tmp, e) {
                if (!strcmp(e->name, value)) {
                    uci_list_del(&e->list);
                    free(e->name);
                    free(e);
                }
            }
        }
        break;
    default:
        delta_set(p, cmd, sec, opt, value);
        break;
    }
}

/* A missing or unreadable file means no changes. */
void uci_apply_saved_changes(struct uci_package *pkg)
{
    char *path = uci_join_path(UCI_SAVE_DIR, pkg->e.name);
    char *text;
    size_t len;
    if (!path || uci_read_file(path, &text, &len) != UCI_OK) {
        free(path);
        return;
    }
    free(path);
    struct parser d;
    memset(&d, 0, sizeof d);
    d.text = text;
    d.len = len;
    d.pkg = pkg;
    while (!d.eof) {
        d.pos = 0;
        if (uci_get_line(&d, 0) < 0)
            break;
        if (d.buf[0])
            delta_line(&d);
    }
    free(d.buf);
    free(text);
}

