/*
 * A reader for uci configuration files offering the part of libuci's C API
 * that hued calls. On a router the real libuci is linked instead, so every
 * name, argument order and member here matches libuci's public API; code that
 * builds against this header must build against libuci's unchanged.
 */
#ifndef HUE_PLATFORM_UCI_H
#define HUE_PLATFORM_UCI_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UCI_OK = 0,
    UCI_ERR_MEM = 1,
    UCI_ERR_INVAL = 2,
    UCI_ERR_NOTFOUND = 3,
    UCI_ERR_IO = 4,
    UCI_ERR_PARSE = 5,
    UCI_ERR_DUPLICATE = 6,
    UCI_ERR_UNKNOWN = 7,
    UCI_ERR_LAST = 8
};

/* A circular doubly linked list; an empty list points at itself. */
struct uci_list {
    struct uci_list *next;
    struct uci_list *prev;
};

enum uci_type {
    UCI_TYPE_PACKAGE = 1,   /* 0 is left for an element not yet typed */
    UCI_TYPE_SECTION,
    UCI_TYPE_OPTION,
    UCI_TYPE_ITEM   /* one value of a list option; its name is the value */
};

enum uci_option_type {
    UCI_TYPE_STRING = 0,
    UCI_TYPE_LIST = 1
};

struct uci_element {
    struct uci_list list;
    enum uci_type type;
    char *name;
};

struct uci_context;

struct uci_package {
    struct uci_element e;
    struct uci_list sections;
    struct uci_context *ctx;
    char *path;     /* the file it was read from */
    int n_section;  /* sections ever created: numbers the anonymous ones */
};

struct uci_section {
    struct uci_element e;
    struct uci_list options;
    struct uci_package *package;
    bool anonymous;
    char *type;
};

struct uci_option {
    struct uci_element e;
    struct uci_section *section;
    enum uci_option_type type;
    union {
        struct uci_list list;   /* of UCI_TYPE_ITEM elements */
        char *string;
    } v;
};

/* Members are read only; they change under the library's calls. */
struct uci_context {
    struct uci_list root;   /* loaded packages, in load order */
    char *confdir;
    int err;                /* the last call's result */
    const char *err_reason; /* the rest describe the last parse error */
    int err_line;
    int err_byte;
};

struct uci_context *uci_alloc_context(void);
void uci_free_context(struct uci_context *ctx);

int uci_set_confdir(struct uci_context *ctx, const char *dir);

/*
 * Reads the file `name` when it starts with "/" or "./" (the package is then
 * named by the file's basename); else the package `name` from the override
 * directory /var/run/uci when it holds a file of that name, or from confdir,
 * with the uncommitted changes saved in /tmp/.uci applied. *pkg is written
 * only on success; pkg may be NULL. The package stays owned by ctx.
 */
int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg);
int uci_unload(struct uci_context *ctx, struct uci_package *pkg);

/*
 * Finds the first element called `name` in `list`: UCI_OK and *e set, else
 * UCI_ERR_NOTFOUND and *e NULL (UCI_ERR_INVAL for NULL arguments).
 */
int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name);

/*
 * The last error as text, "prefix: Parse error (reason) at line N, byte M"
 * for a parse error. Allocated with malloc into *dest (the caller frees it),
 * or printed to stderr when dest is NULL.
 */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix);

#ifndef container_of
#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#endif

#define list_to_element(ptr) container_of(ptr, struct uci_element, list)
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr) container_of(ptr, struct uci_option, e)

#define uci_foreach_element(_list, _ptr)                 \
    for (_ptr = list_to_element((_list)->next);          \
         &(_ptr)->list != (_list);                       \
         _ptr = list_to_element((_ptr)->list.next))

/* Allows freeing or unlinking _ptr inside the loop. */
#define uci_foreach_element_safe(_list, _tmp, _ptr)              \
    for (_ptr = list_to_element((_list)->next),                  \
         _tmp = list_to_element((_ptr)->list.next);              \
         &(_ptr)->list != (_list);                               \
         _ptr = _tmp, _tmp = list_to_element((_ptr)->list.next))

/* libuci's helpers dereference p and s; these return NULL for NULL. */
static inline struct uci_section *uci_lookup_section(struct uci_context *ctx, struct uci_package *p,
                                                     const char *name)
{
    struct uci_element *e = NULL;
    if (!p || uci_lookup_next(ctx, &e, &p->sections, name) != UCI_OK)
        return NULL;
    return uci_to_section(e);
}

static inline struct uci_option *uci_lookup_option(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name)
{
    struct uci_element *e = NULL;
    if (!s || uci_lookup_next(ctx, &e, &s->options, name) != UCI_OK)
        return NULL;
    return uci_to_option(e);
}

/* NULL for a missing option and for a list. */
static inline const char *uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s,
                                                   const char *name)
{
    struct uci_option *o = uci_lookup_option(ctx, s, name);
    if (!o || o->type != UCI_TYPE_STRING)
        return NULL;
    return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif
