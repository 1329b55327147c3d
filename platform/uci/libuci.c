/* The context, loading and unloading, errors and their messages. */
#include "uci_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define UCI_DEFAULT_CONFDIR "/etc/config"

/* Clears the details of an earlier parse error along with setting the code, and returns the code
   so that callers can return it directly. */
int uci_set_error(struct uci_context *ctx, int err)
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
    uci_list_init(&ctx->root);
    /* A heap copy, because uci_set_confdir and uci_free_context free whatever confdir holds. */
    ctx->confdir = strdup(UCI_DEFAULT_CONFDIR);
    if (!ctx->confdir) {
        free(ctx);
        return NULL;
    }
    return ctx;
}

/* Frees the loaded packages too, so pointers into them end with the context. */
void uci_free_context(struct uci_context *ctx)
{
    if (!ctx)
        return;
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(&ctx->root, tmp, e)
        uci_free_package(uci_to_package(e));
    free(ctx->confdir);
    free(ctx);
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!dir)
        return uci_set_error(ctx, UCI_ERR_INVAL);
    /* The copy comes before the free: on failure the old directory stays in force, and dir may
       even be ctx->confdir itself. */
    char *d = strdup(dir);
    if (!d)
        return uci_set_error(ctx, UCI_ERR_MEM);
    free(ctx->confdir);
    ctx->confdir = d;
    return uci_set_error(ctx, UCI_OK);
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!name)
        return uci_set_error(ctx, UCI_ERR_INVAL);

    struct uci_package *p;
    int rc = uci_file_load(ctx, name, &p);
    /* uci_file_load has already recorded the error; setting it again would wipe the parse details. */
    if (rc != UCI_OK)
        return rc;
    /* From here the context owns the package, which stays reachable through root even if the
       caller passes no pkg. */
    uci_list_add_tail(&ctx->root, &p->e.list);
    if (pkg)
        *pkg = p;
    return uci_set_error(ctx, UCI_OK);
}

int uci_unload(struct uci_context *ctx, struct uci_package *pkg)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!pkg || pkg->ctx != ctx)
        return uci_set_error(ctx, UCI_ERR_INVAL);
    /* Unlinking comes first, as the neighbours would otherwise point into freed memory. */
    uci_list_del(&pkg->e.list);
    uci_free_package(pkg);
    return uci_set_error(ctx, UCI_OK);
}

/* Indexed by error code. A code below UCI_ERR_LAST without an entry would give uci_get_errorstr a
   NULL string. */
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
    /* A NULL context reads as an invalid argument, and a code out of range as an unknown error. */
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
    /* With the prefix "uci" and UCI_ERR_NOTFOUND this is 3 + 2 + 15 + 0 + 1 = 21 bytes. The caller
       frees the string; *dest is NULL if memory runs out. */
    size_t n = strlen(prefix) + strlen(sep) + strlen(what) + strlen(detail) + 1;
    *dest = malloc(n);
    if (*dest)
        snprintf(*dest, n, "%s%s%s%s", prefix, sep, what, detail);
}
