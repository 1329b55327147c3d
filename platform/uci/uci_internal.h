/*
 * The project's reader for uci configuration files (see README.md), split as
 * libuci splits its own: list.c (the tree, its memory and lookups), util.c
 * (which names are valid), parse.c (the line buffer and its words), file.c
 * (the file's statements, reading files, loading a package), delta.c (the
 * save directory's changes) and libuci.c (the context and the rest of the
 * API). What they share is declared here; only uci.h is public.
 *
 * It reads every file as libuci does, checked against libuci's recorded
 * results (tests/data/uci), down to how libuci's line buffer treats NUL bytes
 * and backslashes: the parser works on the same kind of line buffer, filled
 * the way fgets fills it, and unquotes words in place the same way.
 *
 * The names here are global in a static library linked into the daemon and
 * the tests, hence the uci_ prefix; none of them is in uci.h.
 */
#ifndef HUE_PLATFORM_UCI_INTERNAL_H
#define HUE_PLATFORM_UCI_INTERNAL_H

/* Before any system header: strsep, strdup and flock. */
#define _DEFAULT_SOURCE

#include <stddef.h>

#include "uci.h"

/* ---- list.c: lists, memory, the name index, building the tree ------------ */

void uci_list_init(struct uci_list *l);
void uci_list_add_tail(struct uci_list *head, struct uci_list *l);
void uci_list_del(struct uci_list *l);

void uci_free_package(struct uci_package *p);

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

int uci_index_grow(struct index *ix);

struct parser;

struct uci_section *uci_find_section(struct parser *p, const char *name);
struct uci_option *uci_find_option(struct parser *p, struct uci_section *s, const char *name);
struct uci_section *uci_new_section(struct parser *p, const char *type, const char *name);
int uci_set_option(struct parser *p, struct uci_section *s, const char *name, const char *value);
int uci_append_list(struct parser *p, struct uci_section *s, const char *name, const char *value);
void uci_delete_section(struct uci_section *s);
void uci_delete_option(struct uci_option *o);
void uci_reorder(struct uci_package *pkg, struct uci_section *s, int pos);

/* ---- util.c: names ------------------------------------------------------- */

int uci_valid_str(const char *s, int name, int package);
int uci_valid_name(const char *s);
int uci_valid_package(const char *s);
int uci_valid_type(const char *s);
int uci_valid_text(const char *s);

/* ---- parse.c: the line buffer and its words ------------------------------ */

/*
 * One file (or save-directory file) being read. The words of a line are
 * unquoted in place in buf: an argument is an offset into it, valid until the
 * next line is read from the buffer's start.
 */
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

#define CUR(p) ((p)->buf[(p)->pos])

int uci_fail_mem(struct parser *p);
int uci_fail_parse(struct parser *p, const char *reason);
int uci_get_line(struct parser *p, size_t offset);
void uci_skip_space(struct parser *p);
int uci_next_arg(struct parser *p, int required, int name, int package, size_t *at);
int uci_end_of_statement(struct parser *p);
int uci_after_command(struct parser *p, const char *reason);

/* ---- file.c: reading files, loading a package ---------------------------- */

int uci_read_file(const char *path, char **text, size_t *len);
char *uci_join_path(const char *dir, const char *name);
/* The package of that name or path with its saved changes, not yet in ctx's
 * list; the context's error is set when it fails. */
int uci_file_load(struct uci_context *ctx, const char *name, struct uci_package **pkg);

/* ---- delta.c: the save directory ----------------------------------------- */

void uci_apply_saved_changes(struct uci_package *pkg);

/* ---- libuci.c: the context ----------------------------------------------- */

/* Sets the context's error, clearing a parse error's detail; returns err. */
int uci_set_error(struct uci_context *ctx, int err);

#endif
