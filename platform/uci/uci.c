/*
 * The project's reader for uci configuration files (see README.md). Written
 * from the public description of libuci's API and file format.
 */
#define _POSIX_C_SOURCE 200809L

#include "uci.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Configuration files are small; anything larger is refused unread. */
#define UCI_MAX_FILE_SIZE ((size_t)16 << 20)

#define UCI_DEFAULT_CONFDIR "/etc/config"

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

static int is_name_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* Section and option names. */
static int valid_name(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++)
        if (!is_name_char((unsigned char)*s))
            return 0;
    return 1;
}

/* Package names are file names in confdir, so '-' is allowed and '/' never. */
static int valid_package_name(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++)
        if (!is_name_char((unsigned char)*s) && *s != '-')
            return 0;
    return 1;
}

static int valid_type(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++)
        if ((unsigned char)*s < 33 || (unsigned char)*s > 126)
            return 0;
    return 1;
}

static unsigned type_hash(const char *type)
{
    uint32_t h = 5381;
    for (; *type; type++)
        h = h * 33 + (unsigned char)*type;
    return (h & 0x7fffffff) % 65536;
}

/* ---- name index ------------------------------------------------------ */

/*
 * Sections by name within the package and options by name within their
 * section, so that a file of many sections or options loads in linear time
 * rather than searching the lists for every line.
 */
struct index_entry {
    const void *owner;  /* NULL: free slot; &index_tomb: a removed entry */
    const char *name;
    void *value;
};

struct index {
    struct index_entry *slots;
    size_t cap;   /* a power of two */
    size_t used;  /* live entries and tombs */
};

static const char index_tomb;

static size_t index_hash(const void *owner, const char *name)
{
    size_t h = (size_t)(uintptr_t)owner * 0x9e3779b97f4a7c15ull;
    for (; *name; name++)
        h = (h ^ (unsigned char)*name) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

static struct index_entry *index_slot(struct index *ix, const void *owner, const char *name)
{
    size_t mask = ix->cap - 1;
    size_t i = index_hash(owner, name) & mask;
    struct index_entry *tomb = NULL;
    for (;; i = (i + 1) & mask) {
        struct index_entry *en = &ix->slots[i];
        if (!en->owner)
            return tomb ? tomb : en;
        if (en->owner == &index_tomb) {
            if (!tomb)
                tomb = en;
        } else if (en->owner == owner && !strcmp(en->name, name)) {
            return en;
        }
    }
}

static void *index_get(struct index *ix, const void *owner, const char *name)
{
    if (!ix->cap)
        return NULL;
    struct index_entry *en = index_slot(ix, owner, name);
    return en->owner == owner ? en->value : NULL;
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
    ix->used = 0;
    for (size_t i = 0; i < old.cap; i++) {
        struct index_entry *en = &old.slots[i];
        if (en->owner && en->owner != &index_tomb) {
            *index_slot(ix, en->owner, en->name) = *en;
            ix->used++;
        }
    }
    free(old.slots);
    return 1;
}

/* `name` must live as long as the entry: it is the element's own name. */
static int index_put(struct index *ix, const void *owner, const char *name, void *value)
{
    if ((ix->used + 1) * 2 > ix->cap && !index_grow(ix))
        return 0;
    struct index_entry *en = index_slot(ix, owner, name);
    if (!en->owner)
        ix->used++;
    en->owner = owner;
    en->name = name;
    en->value = value;
    return 1;
}

static void index_remove(struct index *ix, const void *owner, const char *name)
{
    if (!ix->cap)
        return;
    struct index_entry *en = index_slot(ix, owner, name);
    if (en->owner == owner) {
        en->owner = &index_tomb;
        en->name = NULL;
        en->value = NULL;
    }
}

/* ---- words ---------------------------------------------------------- */

struct word {
    char *s;
    size_t len, cap;
    int line, byte;  /* where the word starts */
};

static int word_push(struct word *w, char c)
{
    if (w->len + 1 >= w->cap) {
        size_t cap = w->cap ? w->cap * 2 : 64;
        char *s = realloc(w->s, cap);
        if (!s)
            return 0;
        w->s = s;
        w->cap = cap;
    }
    w->s[w->len++] = c;
    w->s[w->len] = '\0';
    return 1;
}

static int word_clear(struct word *w)
{
    if (!w->s) {
        if (!(w->s = malloc(64)))
            return 0;
        w->cap = 64;
    }
    w->len = 0;
    w->s[0] = '\0';
    return 1;
}

/* A statement needs at most three words; a fourth is read only to be refused. */
#define MAX_WORDS 4

struct parser {
    const char *text;
    size_t len, pos;
    int line;
    size_t line_start;

    struct word words[MAX_WORDS];
    int nwords;
    int end_line, end_byte;  /* where the statement ended */

    struct uci_package *pkg;
    struct uci_section *section;  /* the one options go into */
    int nsections;
    struct index index;

    int err;
    const char *reason;
    int err_line, err_byte;
};

static int col(const struct parser *p, size_t pos)
{
    return (int)(pos - p->line_start) + 1;
}

static int fail_at(struct parser *p, const char *reason, int line, int byte)
{
    p->err = UCI_ERR_PARSE;
    p->reason = reason;
    p->err_line = line;
    p->err_byte = byte;
    return -1;
}

static int fail_mem(struct parser *p)
{
    p->err = UCI_ERR_MEM;
    return -1;
}

static void step(struct parser *p)
{
    if (p->text[p->pos] == '\n') {
        p->line++;
        p->line_start = p->pos + 1;
    }
    p->pos++;
}

/* Reads one word at p->pos into w: 0, or -1 with the error set. */
static int read_word(struct parser *p, struct word *w)
{
    if (!word_clear(w))
        return fail_mem(p);
    w->line = p->line;
    w->byte = col(p, p->pos);

    while (p->pos < p->len) {
        char c = p->text[p->pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '#')
            return 0;
        int qline = p->line, qbyte = col(p, p->pos);
        if (c == '\'') {
            step(p);
            while (p->pos < p->len && p->text[p->pos] != '\'') {
                if (!word_push(w, p->text[p->pos]))
                    return fail_mem(p);
                step(p);
            }
            if (p->pos >= p->len)
                return fail_at(p, "unterminated '", qline, qbyte);
            step(p);
        } else if (c == '"') {
            step(p);
            while (p->pos < p->len && p->text[p->pos] != '"') {
                if (p->text[p->pos] == '\\') {
                    step(p);
                    if (p->pos >= p->len)
                        break;
                    /* backslash-newline continues the value on the next line */
                    if (p->text[p->pos] == '\n') {
                        step(p);
                        continue;
                    }
                }
                if (!word_push(w, p->text[p->pos]))
                    return fail_mem(p);
                step(p);
            }
            if (p->pos >= p->len)
                return fail_at(p, "unterminated \"", qline, qbyte);
            step(p);
        } else if (c == '\\') {
            step(p);
            if (p->pos >= p->len)
                return fail_at(p, "unterminated \\", qline, qbyte);
            if (p->text[p->pos] == '\n') {
                step(p);
                continue;
            }
            if (!word_push(w, p->text[p->pos]))
                return fail_mem(p);
            step(p);
        } else {
            if (!word_push(w, c))
                return fail_mem(p);
            step(p);
        }
    }
    return 0;
}

/* Reads the next statement's words: 1, 0 at the end of the text, -1 on error. */
static int next_statement(struct parser *p)
{
    p->nwords = 0;
    for (;;) {
        while (p->pos < p->len && (p->text[p->pos] == ' ' || p->text[p->pos] == '\t'))
            step(p);
        if (p->pos < p->len && p->text[p->pos] == '#')
            while (p->pos < p->len && p->text[p->pos] != '\n')
                step(p);
        if (p->pos >= p->len || p->text[p->pos] == '\n') {
            p->end_line = p->line;
            p->end_byte = col(p, p->pos);
            if (p->pos < p->len)
                step(p);
            if (p->nwords)
                return 1;
            if (p->pos >= p->len)
                return 0;
            continue;
        }
        if (p->nwords == MAX_WORDS) {
            /* the extra word is the error; the end of the statement is not needed */
            p->end_line = p->line;
            p->end_byte = col(p, p->pos);
            return 1;
        }
        if (read_word(p, &p->words[p->nwords]) < 0)
            return -1;
        p->nwords++;
    }
}

/* ---- building the package ------------------------------------------- */

static int add_section(struct parser *p, const char *type, const char *name)
{
    if (name) {
        struct uci_section *s = index_get(&p->index, p->pkg, name);
        if (s) {
            /* the earlier section takes the options; the last type given wins */
            if (strcmp(s->type, type)) {
                char *t = strdup(type);
                if (!t)
                    return fail_mem(p);
                free(s->type);
                s->type = t;
            }
            p->section = s;
            return 0;
        }
    }

    struct uci_section *s = calloc(1, sizeof *s);
    if (!s)
        return fail_mem(p);
    list_init(&s->options);
    s->e.type = UCI_TYPE_SECTION;
    s->package = p->pkg;
    s->anonymous = !name;
    s->type = strdup(type);
    if (name) {
        s->e.name = strdup(name);
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "cfg%02x%04x", (unsigned)(p->nsections + 1), type_hash(type));
        s->e.name = strdup(buf);
    }
    if (!s->type || !s->e.name || !index_put(&p->index, p->pkg, s->e.name, s)) {
        free(s->type);
        free(s->e.name);
        free(s);
        return fail_mem(p);
    }
    list_add_tail(&p->pkg->sections, &s->e.list);
    p->nsections++;
    p->section = s;
    return 0;
}

static struct uci_option *new_option(struct parser *p, const char *name)
{
    struct uci_option *o = calloc(1, sizeof *o);
    if (!o)
        return NULL;
    o->e.type = UCI_TYPE_OPTION;
    o->section = p->section;
    o->e.name = strdup(name);
    if (!o->e.name || !index_put(&p->index, p->section, o->e.name, o)) {
        free(o->e.name);
        free(o);
        return NULL;
    }
    list_add_tail(&p->section->options, &o->e.list);
    return o;
}

/* Takes ownership of value. */
static int append_item(struct uci_option *o, char *value)
{
    struct uci_element *item = calloc(1, sizeof *item);
    if (!item) {
        free(value);
        return 0;
    }
    item->type = UCI_TYPE_ITEM;
    item->name = value;
    list_add_tail(&o->v.list, &item->list);
    return 1;
}

static int set_option(struct parser *p, const char *name, const char *value)
{
    struct uci_option *o = index_get(&p->index, p->section, name);
    if (!*value) {
        /* an empty value unsets, as `uci set` does */
        if (o) {
            index_remove(&p->index, p->section, name);
            list_del(&o->e.list);
            free_option(o);
        }
        return 0;
    }
    char *v = strdup(value);
    if (!v)
        return fail_mem(p);
    if (!o && !(o = new_option(p, name))) {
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

static int add_list(struct parser *p, const char *name, const char *value)
{
    if (!*value)
        return 0;  /* an empty item is dropped: nothing is created */
    struct uci_option *o = index_get(&p->index, p->section, name);
    if (!o) {
        if (!(o = new_option(p, name)))
            return fail_mem(p);
        o->type = UCI_TYPE_LIST;
        list_init(&o->v.list);
    } else if (o->type == UCI_TYPE_STRING) {
        char *first = o->v.string;
        o->type = UCI_TYPE_LIST;
        list_init(&o->v.list);
        if (!append_item(o, first))
            return fail_mem(p);
    }
    char *v = strdup(value);
    if (!v || !append_item(o, v))
        return fail_mem(p);
    return 0;
}

static int is_cmd(const char *w, const char *longname)
{
    return !strcmp(w, longname) || (w[0] == longname[0] && !w[1]);
}

static int statement(struct parser *p)
{
    struct word *w = p->words;
    int n = p->nwords;
    int maxw;
    const char *cmd = w[0].s;

    if (is_cmd(cmd, "package") || is_cmd(cmd, "config"))
        maxw = cmd[0] == 'p' ? 2 : 3;
    else if (is_cmd(cmd, "option") || is_cmd(cmd, "list"))
        maxw = 3;
    else
        return fail_at(p, "invalid command", w[0].line, w[0].byte);
    if (n > maxw)
        return fail_at(p, "too many arguments", w[maxw].line, w[maxw].byte);

    if (cmd[0] == 'p') {
        if (n < 2)
            return fail_at(p, "missing package name", p->end_line, p->end_byte);
        if (!valid_package_name(w[1].s))
            return fail_at(p, "invalid package name", w[1].line, w[1].byte);
        return 0;
    }
    if (cmd[0] == 'c') {
        if (n < 2)
            return fail_at(p, "missing section type", p->end_line, p->end_byte);
        if (!valid_type(w[1].s))
            return fail_at(p, "invalid section type", w[1].line, w[1].byte);
        const char *name = n == 3 && w[2].len ? w[2].s : NULL;
        if (name && !valid_name(name))
            return fail_at(p, "invalid section name", w[2].line, w[2].byte);
        return add_section(p, w[1].s, name);
    }

    if (!p->section)
        return fail_at(p, "option or list before any section", w[0].line, w[0].byte);
    if (n < 2)
        return fail_at(p, "missing option name", p->end_line, p->end_byte);
    if (!valid_name(w[1].s))
        return fail_at(p, "invalid option name", w[1].line, w[1].byte);
    if (n < 3)
        return fail_at(p, "missing value", p->end_line, p->end_byte);
    return cmd[0] == 'o' ? set_option(p, w[1].s, w[2].s) : add_list(p, w[1].s, w[2].s);
}

static int parse(struct parser *p)
{
    const char *nul = memchr(p->text, '\0', p->len);
    if (nul) {
        while (p->pos < (size_t)(nul - p->text))
            step(p);
        return fail_at(p, "NUL byte", p->line, col(p, p->pos));
    }
    int r;
    while ((r = next_statement(p)) > 0)
        if (statement(p) < 0)
            return -1;
    return r;
}

/* ---- files ---------------------------------------------------------- */

/* The whole file, NUL-terminated, with CRLF turned into LF. */
static int read_file(const char *path, char **text, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (uintmax_t)st.st_size > UCI_MAX_FILE_SIZE) {
        close(fd);
        return UCI_ERR_IO;
    }
    size_t cap = (size_t)st.st_size + 1, n = 0;
    char *buf = malloc(cap + 1);
    if (!buf) {
        close(fd);
        return UCI_ERR_MEM;
    }
    /* the file may change while it is read: the size cap holds regardless */
    for (;;) {
        if (n == cap) {
            if (cap > UCI_MAX_FILE_SIZE) {
                free(buf);
                close(fd);
                return UCI_ERR_IO;
            }
            char *b = realloc(buf, cap * 2 + 1);
            if (!b) {
                free(buf);
                close(fd);
                return UCI_ERR_MEM;
            }
            buf = b;
            cap *= 2;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            free(buf);
            close(fd);
            return UCI_ERR_IO;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    close(fd);
    if (n > UCI_MAX_FILE_SIZE) {
        free(buf);
        return UCI_ERR_IO;
    }

    size_t out = 0;
    for (size_t i = 0; i < n; i++)
        if (!(buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n'))
            buf[out++] = buf[i];
    buf[out] = '\0';
    *text = buf;
    *len = out;
    return UCI_OK;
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
    if (!dir || !*dir)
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
    if (name[0] == '/' || (name[0] == '.' && name[1] == '/')) {
        pkgname = strrchr(name, '/') + 1;
        if (!*pkgname)
            return set_err(ctx, UCI_ERR_INVAL);
        path = strdup(name);
    } else {
        if (!valid_package_name(name))
            return set_err(ctx, UCI_ERR_INVAL);
        pkgname = name;
        size_t n = strlen(ctx->confdir) + strlen(name) + 2;
        path = malloc(n);
        if (path)
            snprintf(path, n, "%s/%s", ctx->confdir, name);
    }
    if (!path)
        return set_err(ctx, UCI_ERR_MEM);

    struct uci_element *e;
    uci_foreach_element(&ctx->root, e) {
        if (!strcmp(e->name, pkgname)) {
            free(path);
            return set_err(ctx, UCI_ERR_DUPLICATE);
        }
    }

    char *text;
    size_t len;
    int rc = read_file(path, &text, &len);
    if (rc != UCI_OK) {
        free(path);
        return set_err(ctx, rc);
    }

    struct uci_package *p = calloc(1, sizeof *p);
    if (!p || !(p->e.name = strdup(pkgname))) {
        free(p);
        free(path);
        free(text);
        return set_err(ctx, UCI_ERR_MEM);
    }
    p->e.type = UCI_TYPE_PACKAGE;
    p->ctx = ctx;
    p->path = path;
    list_init(&p->e.list);
    list_init(&p->sections);

    struct parser ps;
    memset(&ps, 0, sizeof ps);
    ps.text = text;
    ps.len = len;
    ps.line = 1;
    ps.pkg = p;
    int r = parse(&ps);
    for (int i = 0; i < MAX_WORDS; i++)
        free(ps.words[i].s);
    free(ps.index.slots);
    free(text);

    if (r < 0) {
        free_package(p);
        set_err(ctx, ps.err);
        if (ps.err == UCI_ERR_PARSE) {
            ctx->err_reason = ps.reason;
            ctx->err_line = ps.err_line;
            ctx->err_byte = ps.err_byte;
        }
        return ps.err;
    }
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
    const char *sep = prefix && *prefix ? ": " : "";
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
