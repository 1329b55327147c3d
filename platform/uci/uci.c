/*
 * The project's reader for uci configuration files (see README.md). It reads
 * every file as libuci does, checked against libuci's recorded results
 * (tests/data/uci), down to how libuci's line buffer treats NUL bytes and
 * backslashes: the parser works on the same kind of line buffer, filled the
 * way fgets fills it, and unquotes words in place the same way.
 */
#define _DEFAULT_SOURCE

#include "uci.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Configuration files are small; anything larger is refused unread. */
#define UCI_MAX_FILE_SIZE ((size_t)16 << 20)

#define UCI_DEFAULT_CONFDIR "/etc/config"
/* A file here takes the place of confdir's for a package loaded by name. */
#define UCI_OVERRIDE_DIR "/var/run/uci"
/* Uncommitted changes (`uci set` without `uci commit`) of each package. */
#define UCI_SAVE_DIR "/tmp/.uci"

/* ---- lists ---------------------------------------------------------- */

static void list_init(struct uci_list *l)
{
    l->next = l->prev = l;
}

static void list_add_tail(struct uci_list *head, struct uci_list *l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

static void list_del(struct uci_list *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    list_init(l);
}

/* ---- freeing -------------------------------------------------------- */

static void free_items(struct uci_list *items)
{
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(items, tmp, e) {
        free(e->name);
        free(e);
    }
    list_init(items);
}

static void free_option(struct uci_option *o)
{
    if (o->type == UCI_TYPE_LIST)
        free_items(&o->v.list);
    else
        free(o->v.string);
    free(o->e.name);
    free(o);
}

static void free_section(struct uci_section *s)
{
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(&s->options, tmp, e)
        free_option(uci_to_option(e));
    free(s->type);
    free(s->e.name);
    free(s);
}

static void free_package(struct uci_package *p)
{
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(&p->sections, tmp, e)
        free_section(uci_to_section(e));
    free(p->path);
    free(p->e.name);
    free(p);
}

/* ---- names ---------------------------------------------------------- */

/* Byte classes of the C locale, whatever locale the process runs in. */
static int is_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static int is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/*
 * Names (sections, options) take [A-Za-z0-9_], and so does the `package`
 * statement's name with '-' as well; types, and the package names given to
 * uci_load, any printable ASCII but the space.
 */
static int valid_str(const char *s, int name, int package)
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

static int valid_name(const char *s) { return valid_str(s, 1, 0); }
static int valid_package(const char *s) { return valid_str(s, 0, 1); }
static int valid_type(const char *s) { return valid_str(s, 0, 0); }

/* A value in the save directory: no control character but tab, LF and CR. */
static int valid_text(const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c < 32 && c != '\t' && c != '\n' && c != '\r')
            return 0;
    }
    return 1;
}

/* ---- name index ------------------------------------------------------ */

/*
 * The first section of each name in the package and the first option of each
 * name in its section, so that a file of many sections or options loads in
 * linear time. Only the file's own statements use it: nothing is removed or
 * renamed while it lives.
 */
struct index_entry {
    const void *owner;  /* NULL: a free slot */
    const char *name;
    void *value;
};

struct index {
    struct index_entry *slots;
    size_t cap;   /* a power of two */
    size_t used;
};

static size_t index_hash(const void *owner, const char *name)
{
    size_t h = (size_t)(uintptr_t)owner * 0x9e3779b97f4a7c15ull;
    for (; *name; name++)
        h = (h ^ (unsigned char)*name) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

static struct index_entry *index_slot(const struct index *ix, const void *owner, const char *name)
{
    size_t mask = ix->cap - 1;
    for (size_t i = index_hash(owner, name) & mask;; i = (i + 1) & mask) {
        struct index_entry *en = &ix->slots[i];
        if (!en->owner || (en->owner == owner && !strcmp(en->name, name)))
            return en;
    }
}

static void *index_get(const struct index *ix, const void *owner, const char *name)
{
    if (!ix->cap)
        return NULL;
    return index_slot(ix, owner, name)->value;
}

static int index_grow(struct index *ix)
{
    size_t cap = ix->cap ? ix->cap * 2 : 64;
    struct index_entry *slots = calloc(cap, sizeof *slots);
    if (!slots)
        return 0;
    struct index old = *ix;
    ix->slots = slots;
    ix->cap = cap;
    for (size_t i = 0; i < old.cap; i++)
        if (old.slots[i].owner)
            *index_slot(ix, old.slots[i].owner, old.slots[i].name) = old.slots[i];
    free(old.slots);
    return 1;
}

/* Keeps an earlier entry of the same name: lookups find the first. `name`
 * must live as long as the entry: it is the element's own name. */
static int index_put(struct index *ix, const void *owner, const char *name, void *value)
{
    if ((ix->used + 1) * 2 > ix->cap && !index_grow(ix))
        return 0;
    struct index_entry *en = index_slot(ix, owner, name);
    if (!en->owner) {
        en->owner = owner;
        en->name = name;
        en->value = value;
        ix->used++;
    }
    return 1;
}

/* ---- the line buffer -------------------------------------------------- */

/*
 * libuci reads a file with fgets into a buffer that starts at 32 bytes and
 * doubles whenever a read ends without a newline, and takes the text up to
 * the first NUL of each read. A NUL therefore drops the rest of its read and
 * joins what follows on; a read that starts with one yields nothing. Where
 * the reads split a long line depends on the buffer's size, so the size grows
 * here exactly as there.
 */
#define LINE_BUF_START 32

struct parser {
    const char *text;   /* the whole file */
    size_t len, at;
    int eof;            /* a read ran into the end */

    char *buf;
    size_t bufsz, filled, pos;
    int line;           /* lines read whole */

    int err;
    const char *reason;
    size_t byte;        /* pos at the error */

    struct uci_package *pkg;
    struct uci_section *section;  /* the one options go into */
    struct index index;
};

static int fail_mem(struct parser *p)
{
    p->err = UCI_ERR_MEM;
    return -1;
}

static int fail_parse(struct parser *p, const char *reason)
{
    p->err = UCI_ERR_PARSE;
    p->reason = reason;
    p->byte = p->pos;
    return -1;
}

static int grow_buf(struct parser *p)
{
    char *b = realloc(p->buf, p->bufsz * 2);
    if (!b)
        return fail_mem(p);
    memset(b + p->bufsz, 0, p->bufsz);
    p->buf = b;
    p->bufsz *= 2;
    return 0;
}

/* fgets(buf + ofs, bufsz - ofs): the number of bytes stored, 0 at the end. */
static size_t read_some(struct parser *p, size_t ofs)
{
    size_t room = p->bufsz - ofs - 1, n = 0;
    while (n < room) {
        if (p->at >= p->len) {
            p->eof = 1;
            break;
        }
        char c = p->text[p->at++];
        p->buf[ofs + n++] = c;
        if (c == '\n')
            break;
    }
    if (n)
        p->buf[ofs + n] = '\0';
    return n;
}

/* Reads the next line into the buffer at offset. */
static int get_line(struct parser *p, size_t offset)
{
    if (!p->buf) {
        if (!(p->buf = calloc(1, LINE_BUF_START)))
            return fail_mem(p);
        p->bufsz = LINE_BUF_START;
    }
    if (offset >= p->bufsz - 1 && grow_buf(p) < 0)
        return -1;
    size_t ofs = offset;
    for (;;) {
        p->buf[ofs] = '\0';
        if (!read_some(p, ofs) || !p->buf[ofs])
            return 0;
        ofs += strlen(p->buf + ofs);
        p->filled = ofs;
        if (p->buf[ofs - 1] == '\n') {
            p->line++;
            return 0;
        }
        /* libuci doubles its buffer after every read that does not end a
         * line, a zero byte's included, so its next read has that room. Once
         * the room holds all the text there is, more changes no read: the
         * buffer stops growing there, where libuci's grows without bound
         * with every line a zero byte cuts. */
        if (p->bufsz < p->len + 2 && grow_buf(p) < 0)
            return -1;
    }
}

/* ---- words ------------------------------------------------------------ */

#define CUR(p) ((p)->buf[(p)->pos])

static void skip_space(struct parser *p)
{
    while (CUR(p) && is_space((unsigned char)CUR(p)))
        p->pos++;
}

/*
 * At a backslash: steps over it. A backslash that ends the line (before LF,
 * CR LF or the end of the text) joins the next line on at that place and
 * yields nothing (*take 0); any other yields the byte after it.
 */
static int backslash(struct parser *p, int *take)
{
    p->pos++;
    char c = CUR(p);
    if (!c || c == '\n' || (c == '\r' && p->buf[p->pos + 1] == '\n' && !p->buf[p->pos + 2])) {
        *take = 0;
        return get_line(p, p->pos);
    }
    *take = 1;
    return 0;
}

/* A quoted piece, copied down to *target; the text it spans may go on over
 * further lines. Only double quotes know backslashes. */
static int quoted(struct parser *p, size_t *target, char q)
{
    p->pos++;
    for (;;) {
        char c = CUR(p);
        if (c == q) {
            p->pos++;
            return 0;
        }
        if (!c) {
            if (get_line(p, p->pos) < 0)
                return -1;
            if (!CUR(p))
                return fail_parse(p, q == '"' ? "EOF with unterminated \"" : "EOF with unterminated '");
            continue;
        }
        if (c == '\\' && q == '"') {
            int take;
            if (backslash(p, &take) < 0)
                return -1;
            if (!take)
                continue;
        }
        p->buf[(*target)++] = p->buf[p->pos++];
    }
}

/*
 * One word, unquoted in place from *target on. It ends at white space (which
 * is stepped over), at the end of the text, at '#' (which ends the line) and
 * at ';' (left for the next word, unless the word's end overwrites it).
 */
static int word(struct parser *p, size_t *target)
{
    int step = 1;
    do {
        char c = CUR(p);
        if (c == '\'' || c == '"') {
            if (quoted(p, target, c) < 0)
                return -1;
            continue;
        }
        if (c == '#') {
            CUR(p) = '\0';
            break;
        }
        if (!c)
            break;
        if (c == ';') {
            step = 0;
            break;
        }
        if (c == '\\') {
            int take;
            if (backslash(p, &take) < 0)
                return -1;
            if (!take)
                continue;
        }
        p->buf[(*target)++] = p->buf[p->pos++];
    } while (CUR(p) && !is_space((unsigned char)CUR(p)));
    if (CUR(p) && step)
        p->pos++;
    p->buf[*target] = '\0';
    return 0;
}

/* The next argument; *at is its offset in the buffer ("" when there is none). */
static int next_arg(struct parser *p, int required, int name, int package, size_t *at)
{
    skip_space(p);
    size_t start = p->pos, target = start;
    if (CUR(p) == ';') {
        CUR(p) = '\0';
        p->pos++;
    } else if (word(p, &target) < 0) {
        return -1;
    }
    *at = start;
    if (!p->buf[start])
        return required ? fail_parse(p, "insufficient arguments") : 0;
    if (name && !valid_str(p->buf + start, 1, package))
        return fail_parse(p, "invalid character in name field");
    return 0;
}

static int end_of_statement(struct parser *p)
{
    size_t extra;
    skip_space(p);
    if (next_arg(p, 0, 0, 0, &extra) < 0)
        return -1;
    return p->buf[extra] ? fail_parse(p, "too many arguments") : 0;
}

/* Steps over the command word, which must be followed by something. */
static int after_command(struct parser *p, const char *reason)
{
    size_t add = strlen(p->buf + p->pos) + 1;
    if (p->pos + add > p->filled)
        return fail_parse(p, reason);
    p->pos += add;
    return 0;
}

/* ---- building the package ------------------------------------------- */

static struct uci_section *find_section(struct parser *p, const char *name)
{
    if (p->index.cap)
        return index_get(&p->index, p->pkg, name);
    struct uci_element *e;
    uci_foreach_element(&p->pkg->sections, e)
        if (!strcmp(e->name, name))
            return uci_to_section(e);
    return NULL;
}

static struct uci_option *find_option(struct parser *p, struct uci_section *s, const char *name)
{
    if (p->index.cap)
        return index_get(&p->index, s, name);
    struct uci_element *e;
    uci_foreach_element(&s->options, e)
        if (!strcmp(e->name, name))
            return uci_to_option(e);
    return NULL;
}

/* Anonymous names: the package's section count and a hash of the type. */
static unsigned type_hash(const char *type)
{
    unsigned h = 5381;
    for (; *type; type++)
        h = (h << 5) + h + (unsigned)*type;
    return h & 0x7fffffff;
}

static struct uci_section *new_section(struct parser *p, const char *type, const char *name)
{
    struct uci_section *s = calloc(1, sizeof *s);
    if (!s)
        return NULL;
    list_init(&s->options);
    s->e.type = UCI_TYPE_SECTION;
    s->package = p->pkg;
    s->anonymous = !name;
    s->type = strdup(type);
    p->pkg->n_section++;
    if (name) {
        s->e.name = strdup(name);
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "cfg%02x%04x", (unsigned)p->pkg->n_section, type_hash(type) % (1u << 16));
        s->e.name = strdup(buf);
    }
    if (!s->type || !s->e.name || (p->index.cap && !index_put(&p->index, p->pkg, s->e.name, s))) {
        free(s->type);
        free(s->e.name);
        free(s);
        return NULL;
    }
    list_add_tail(&p->pkg->sections, &s->e.list);
    return s;
}

static struct uci_option *new_option(struct parser *p, struct uci_section *s, const char *name)
{
    struct uci_option *o = calloc(1, sizeof *o);
    if (!o)
        return NULL;
    o->e.type = UCI_TYPE_OPTION;
    o->section = s;
    o->e.name = strdup(name);
    if (!o->e.name || (p->index.cap && !index_put(&p->index, s, o->e.name, o))) {
        free(o->e.name);
        free(o);
        return NULL;
    }
    list_add_tail(&s->options, &o->e.list);
    return o;
}

static int append_item(struct uci_option *o, const char *value)
{
    struct uci_element *item = calloc(1, sizeof *item);
    if (!item || !(item->name = strdup(value))) {
        free(item);
        return 0;
    }
    item->type = UCI_TYPE_ITEM;
    list_add_tail(&o->v.list, &item->list);
    return 1;
}

/* `option`: a new option goes to the end, a repeated one keeps its place
 * (a list becomes a string). An empty value changes nothing. */
static int set_option(struct parser *p, struct uci_section *s, const char *name, const char *value)
{
    if (!*value)
        return 0;
    struct uci_option *o = find_option(p, s, name);
    if (o && o->type == UCI_TYPE_STRING && !strcmp(o->v.string, value))
        return 0;
    char *v = strdup(value);
    if (!v || (!o && !(o = new_option(p, s, name)))) {
        free(v);
        return fail_mem(p);
    }
    if (o->type == UCI_TYPE_LIST)
        free_items(&o->v.list);
    else
        free(o->v.string);
    o->type = UCI_TYPE_STRING;
    o->v.string = v;
    return 0;
}

/* `list`: appends an item, empty ones too; a string becomes the first item. */
static int add_list(struct parser *p, struct uci_section *s, const char *name, const char *value)
{
    struct uci_option *o = find_option(p, s, name);
    if (!o) {
        if (!(o = new_option(p, s, name)))
            return fail_mem(p);
        o->type = UCI_TYPE_LIST;
        list_init(&o->v.list);
    } else if (o->type == UCI_TYPE_STRING) {
        char *first = o->v.string;
        o->type = UCI_TYPE_LIST;
        list_init(&o->v.list);
        int ok = append_item(o, first);
        free(first);
        if (!ok)
            return fail_mem(p);
    }
    return append_item(o, value) ? 0 : fail_mem(p);
}

/* ---- statements --------------------------------------------------------- */

static int start_package(struct parser *p, struct uci_context *ctx, const char *name)
{
    struct uci_element *e;
    uci_foreach_element(&ctx->root, e) {
        if (!strcmp(e->name, name)) {
            p->err = UCI_ERR_DUPLICATE;
            return -1;
        }
    }
    struct uci_package *pkg = calloc(1, sizeof *pkg);
    if (!pkg || !(pkg->e.name = strdup(name))) {
        free(pkg);
        return fail_mem(p);
    }
    pkg->e.type = UCI_TYPE_PACKAGE;
    pkg->ctx = ctx;
    list_init(&pkg->e.list);
    list_init(&pkg->sections);
    p->pkg = pkg;
    return 0;
}

static int st_package(struct parser *p)
{
    size_t name;
    if (after_command(p, "package without name") < 0 || next_arg(p, 1, 1, 1, &name) < 0)
        return -1;
    return end_of_statement(p);
}

static int st_config(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    if (!p->pkg && start_package(p, ctx, pkgname) < 0)
        return -1;
    size_t type, name;
    if (after_command(p, "config without name") < 0 || next_arg(p, 1, 0, 0, &type) < 0)
        return -1;
    if (!valid_type(p->buf + type))
        return fail_parse(p, "invalid character in type field");
    if (next_arg(p, 0, 1, 0, &name) < 0 || end_of_statement(p) < 0)
        return -1;
    const char *t = p->buf + type, *n = p->buf + name;
    struct uci_section *s = *n ? find_section(p, n) : NULL;
    if (s && strcmp(s->type, t))
        return fail_parse(p, "section of different type overwrites prior section with same name");
    if (!s && !(s = new_section(p, t, *n ? n : NULL)))
        return fail_mem(p);
    p->section = s;
    return 0;
}

static int st_option(struct parser *p, int list)
{
    if (!p->section)
        return fail_parse(p, "option/list command found before the first section");
    size_t name, value;
    if (after_command(p, "option without name") < 0 || next_arg(p, 1, 1, 0, &name) < 0 ||
        next_arg(p, 0, 0, 0, &value) < 0 || end_of_statement(p) < 0)
        return -1;
    const char *n = p->buf + name, *v = p->buf + value;
    return list ? add_list(p, p->section, n, v) : set_option(p, p->section, n, v);
}

static int is_command(const char *w, const char *longname)
{
    return w[0] == longname[0] && (!w[1] || !strcmp(w + 1, longname + 1));
}

/* One line from the buffer's start: statements, which ';' may separate. */
static int parse_line(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    skip_space(p);
    for (;;) {
        /* the command word ends at a space or tab only, and is cut off there */
        size_t i = p->pos;
        while (p->buf[i] == ' ' || p->buf[i] == '\t')
            i++;
        if (!p->buf[i])
            return 0;
        const char *w = p->buf + i;
        while (p->buf[i] && p->buf[i] != ' ' && p->buf[i] != '\t')
            i++;
        p->buf[i] = '\0';
        int r;
        if (w[0] == '#')
            return 0;
        else if (is_command(w, "package"))
            r = st_package(p);
        else if (is_command(w, "config"))
            r = st_config(p, ctx, pkgname);
        else if (is_command(w, "option"))
            r = st_option(p, 0);
        else if (is_command(w, "list"))
            r = st_option(p, 1);
        else
            r = fail_parse(p, "invalid command");
        if (r < 0)
            return -1;
    }
}

static int parse_file(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    while (!p->eof) {
        p->pos = 0;
        if (get_line(p, 0) < 0)
            return -1;
        if (p->buf[0] && parse_line(p, ctx, pkgname) < 0)
            return -1;
    }
    return p->pkg ? 0 : start_package(p, ctx, pkgname);
}

/* ---- saved changes -------------------------------------------------------- */

enum delta_cmd { D_ADD, D_REMOVE, D_CHANGE, D_RENAME, D_REORDER, D_LIST_ADD, D_LIST_DEL };

static void delete_section(struct uci_section *s)
{
    list_del(&s->e.list);
    free_section(s);
}

static void delete_option(struct uci_option *o)
{
    list_del(&o->e.list);
    free_option(o);
}

/* Moves s to position pos (0 the first) among the others. */
static void reorder(struct uci_package *pkg, struct uci_section *s, int pos)
{
    list_del(&s->e.list);
    struct uci_list *after = &pkg->sections;
    struct uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        if (pos-- <= 0)
            break;
        after = &e->list;
    }
    list_add_tail(after->next, &s->e.list);
}

static void delta_set(struct parser *p, int cmd, const char *sec, const char *opt, const char *value)
{
    struct uci_section *s = find_section(p, sec);
    struct uci_option *o = s && opt ? find_option(p, s, opt) : NULL;
    if (!s && opt)
        return;
    if (!opt && *value && !valid_type(value))
        return;
    if (!*value) {
        /* an empty value removes what there is */
        if (o)
            delete_option(o);
        else if (s && !opt)
            delete_section(s);
        return;
    }
    if (opt) {
        if (set_option(p, s, opt, value) < 0)
            return;
    } else if (!s) {
        if (!(s = new_section(p, value, sec)))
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
    if (next_arg(p, 0, 0, 0, &at) < 0 || CUR(p))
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
    if ((opt && strsep(&rest, ".")) || !valid_package(pkgname) || (opt && !valid_name(opt)) ||
        (value && !valid_text(value)) || !sec || !valid_name(sec) || (cmd != D_REMOVE && !value))
        return;
    if ((cmd == D_REORDER && opt) || (cmd == D_RENAME && !valid_name(value)) ||
        ((cmd == D_LIST_ADD || cmd == D_LIST_DEL) && !opt))
        return;
    if (strcmp(pkgname, p->pkg->e.name))
        return;

    struct uci_section *s = find_section(p, sec);
    struct uci_option *o = s && opt ? find_option(p, s, opt) : NULL;
    int whole = s && (!opt || o);
    switch (cmd) {
    case D_REORDER:
        if (s)
            reorder(p->pkg, s, (int)strtoul(value, NULL, 10));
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
                    list_del(&e->list);
                    free(e->name);
                    free(e);
                    break;
                }
            }
        } else if (o) {
            delete_option(o);
        } else {
            delete_section(s);
        }
        break;
    case D_LIST_ADD:
        if (s)
            add_list(p, s, opt, value);
        break;
    case D_LIST_DEL:
        if (o && o->type == UCI_TYPE_LIST) {
            struct uci_element *e, *tmp;
            uci_foreach_element_safe(&o->v.list, tmp, e) {
                if (!strcmp(e->name, value)) {
                    list_del(&e->list);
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

/* ---- files ---------------------------------------------------------- */

/* The whole file: UCI_ERR_NOTFOUND unless it is a regular file. */
static int read_file(const char *path, char **text, size_t *len)
{
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISREG(st.st_mode))
        return UCI_ERR_NOTFOUND;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return UCI_ERR_IO;
    /* a writer (uci commit) holds an exclusive lock while it replaces the file */
    if ((flock(fd, LOCK_SH) < 0 && errno != ENOSYS) || fstat(fd, &st) < 0) {
        close(fd);
        return UCI_ERR_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return UCI_ERR_NOTFOUND;
    }
    if ((uintmax_t)st.st_size > UCI_MAX_FILE_SIZE) {
        close(fd);
        return UCI_ERR_IO;
    }
    size_t cap = (size_t)st.st_size + 1, n = 0;
    char *buf = malloc(cap);
    if (!buf) {
        close(fd);
        return UCI_ERR_MEM;
    }
    /* the file may grow while it is read: the size cap holds regardless */
    int rc = UCI_OK;
    for (;;) {
        if (n == cap) {
            char *b = cap > UCI_MAX_FILE_SIZE ? NULL : realloc(buf, cap * 2);
            if (!b) {
                rc = cap > UCI_MAX_FILE_SIZE ? UCI_ERR_IO : UCI_ERR_MEM;
                break;
            }
            buf = b;
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            rc = UCI_ERR_IO;
            break;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    if (rc == UCI_OK && n > UCI_MAX_FILE_SIZE)
        rc = UCI_ERR_IO;
    if (rc != UCI_OK) {
        free(buf);
        return rc;
    }
    *text = buf;
    *len = n;
    return UCI_OK;
}

static char *join_path(const char *dir, const char *name)
{
    size_t n = strlen(dir) + strlen(name) + 2;
    char *path = malloc(n);
    if (path)
        snprintf(path, n, "%s/%s", dir, name);
    return path;
}

/* The uncommitted changes of a package loaded by name; a missing or
 * unreadable file means none. */
static void apply_saved_changes(struct uci_package *pkg)
{
    char *path = join_path(UCI_SAVE_DIR, pkg->e.name);
    char *text;
    size_t len;
    if (!path || read_file(path, &text, &len) != UCI_OK) {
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
        if (get_line(&d, 0) < 0)
            break;
        if (d.buf[0])
            delta_line(&d);
    }
    free(d.buf);
    free(text);
}

/* ---- the API -------------------------------------------------------- */

static int set_err(struct uci_context *ctx, int err)
{
    ctx->err = err;
    ctx->err_reason = NULL;
    ctx->err_line = 0;
    ctx->err_byte = 0;
    return err;
}

struct uci_context *uci_alloc_context(void)
{
    struct uci_context *ctx = calloc(1, sizeof *ctx);
    if (!ctx)
        return NULL;
    list_init(&ctx->root);
    ctx->confdir = strdup(UCI_DEFAULT_CONFDIR);
    if (!ctx->confdir) {
        free(ctx);
        return NULL;
    }
    return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
    if (!ctx)
        return;
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(&ctx->root, tmp, e)
        free_package(uci_to_package(e));
    free(ctx->confdir);
    free(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!dir)
        return set_err(ctx, UCI_ERR_INVAL);
    char *d = strdup(dir);
    if (!d)
        return set_err(ctx, UCI_ERR_MEM);
    free(ctx->confdir);
    ctx->confdir = d;
    return set_err(ctx, UCI_OK);
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!name)
        return set_err(ctx, UCI_ERR_INVAL);

    const char *pkgname;
    char *path;
    int by_name = 0;
    if (name[0] == '.' && name[1] != '/')
        return set_err(ctx, UCI_ERR_NOTFOUND);
    if (name[0] == '/' || name[0] == '.') {
        pkgname = strrchr(name, '/') + 1;
        path = strdup(name);
    } else {
        if (!valid_package(name))
            return set_err(ctx, UCI_ERR_INVAL);
        pkgname = name;
        by_name = 1;
        path = join_path(UCI_OVERRIDE_DIR, name);
        struct stat st;
        if (path && stat(path, &st) != 0) {
            free(path);
            path = join_path(ctx->confdir, name);
        }
    }
    if (!path)
        return set_err(ctx, UCI_ERR_MEM);

    char *text;
    size_t len;
    int rc = read_file(path, &text, &len);
    if (rc == UCI_OK && !valid_package(pkgname)) {
        free(text);
        rc = UCI_ERR_INVAL;
    }
    if (rc != UCI_OK) {
        free(path);
        return set_err(ctx, rc);
    }

    struct parser ps;
    memset(&ps, 0, sizeof ps);
    ps.text = text;
    ps.len = len;
    int r = index_grow(&ps.index) ? parse_file(&ps, ctx, pkgname) : fail_mem(&ps);
    free(ps.buf);
    free(ps.index.slots);
    free(text);
    struct uci_package *p = ps.pkg;
    if (r < 0) {
        if (p)
            free_package(p);
        free(path);
        set_err(ctx, ps.err);
        if (ps.err == UCI_ERR_PARSE) {
            ctx->err_reason = ps.reason;
            ctx->err_line = ps.line;
            ctx->err_byte = (int)ps.byte;
        }
        return ps.err;
    }
    p->path = path;
    if (by_name)
        apply_saved_changes(p);
    list_add_tail(&ctx->root, &p->e.list);
    if (pkg)
        *pkg = p;
    return set_err(ctx, UCI_OK);
}

int uci_unload(struct uci_context *ctx, struct uci_package *pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!pkg || pkg->ctx != ctx)
        return set_err(ctx, UCI_ERR_INVAL);
    list_del(&pkg->e.list);
    free_package(pkg);
    return set_err(ctx, UCI_OK);
}

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!e || !list || !name)
        return set_err(ctx, UCI_ERR_INVAL);
    struct uci_element *it;
    uci_foreach_element(list, it) {
        if (it->name && !strcmp(it->name, name)) {
            *e = it;
            return set_err(ctx, UCI_OK);
        }
    }
    *e = NULL;
    return set_err(ctx, UCI_ERR_NOTFOUND);
}

static const char *const error_text[] = {
    [UCI_OK] = "Success",
    [UCI_ERR_MEM] = "Out of memory",
    [UCI_ERR_INVAL] = "Invalid argument",
    [UCI_ERR_NOTFOUND] = "Entry not found",
    [UCI_ERR_IO] = "I/O error",
    [UCI_ERR_PARSE] = "Parse error",
    [UCI_ERR_DUPLICATE] = "Duplicate entry",
    [UCI_ERR_UNKNOWN] = "Unknown error",
};

void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix)
{
    int err = ctx ? ctx->err : UCI_ERR_INVAL;
    const char *what = err >= 0 && err < UCI_ERR_LAST ? error_text[err] : error_text[UCI_ERR_UNKNOWN];
    const char *sep = prefix ? ": " : "";
    if (!prefix)
        prefix = "";

    char detail[256] = "";
    if (ctx && err == UCI_ERR_PARSE && ctx->err_reason)
        snprintf(detail, sizeof detail, " (%s) at line %d, byte %d", ctx->err_reason, ctx->err_line,
                 ctx->err_byte);

    if (!dest) {
        fprintf(stderr, "%s%s%s%s\n", prefix, sep, what, detail);
        return;
    }
    size_t n = strlen(prefix) + strlen(sep) + strlen(what) + strlen(detail) + 1;
    *dest = malloc(n);
    if (*dest)
        snprintf(*dest, n, "%s%s%s%s", prefix, sep, what, detail);
}
