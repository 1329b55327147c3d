/*
 * A configuration file: its statements, reading it (and the save directory's
 * files) whole under a shared lock, and loading a package by name or path.
 */
#include "uci_internal.h"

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

/* A file here takes the place of confdir's for a package loaded by name. */
#define UCI_OVERRIDE_DIR "/var/run/uci"

/* ---- statements --------------------------------------------------------- */

static int start_package(struct parser *p, struct uci_context *ctx, const char *name)
{
    /* Loaded packages are linked into ctx->root by uci_load, so loading the same name again
       without uci_unload in between ends here with UCI_ERR_DUPLICATE. */
    struct uci_element *e;
    uci_foreach_element(&ctx->root, e) {
        if (!strcmp(e->name, name)) {
            p->err = UCI_ERR_DUPLICATE;
            return -1;
        }
    }
    /* p->pkg is set only once the package is complete, so a failure here leaves uci_file_load
       nothing to free. */
    struct uci_package *pkg = calloc(1, sizeof *pkg);
    if (!pkg || !(pkg->e.name = strdup(name))) {
        free(pkg);
        return uci_fail_mem(p);
    }
    pkg->e.type = UCI_TYPE_PACKAGE;
    pkg->ctx = ctx;
    uci_list_init(&pkg->e.list);
    uci_list_init(&pkg->sections);
    p->pkg = pkg;
    return 0;
}

/* The name is read for its syntax alone and stored nowhere: the package keeps the name that
   start_package gets from the file's name. */
static int st_package(struct parser *p)
{
    size_t name;
    if (uci_after_command(p, "package without name") < 0 || uci_next_arg(p, 1, 1, 1, &name) < 0)
        return -1;
    return uci_end_of_statement(p);
}

static int st_config(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    /* The first section creates the package; later ones find p->pkg set. */
    if (!p->pkg && start_package(p, ctx, pkgname) < 0)
        return -1;
    size_t type, name;
    if (uci_after_command(p, "config without name") < 0 || uci_next_arg(p, 1, 0, 0, &type) < 0)
        return -1;
    if (!uci_valid_type(p->buf + type))
        return uci_fail_parse(p, "invalid character in type field");
    if (uci_next_arg(p, 0, 1, 0, &name) < 0 || uci_end_of_statement(p) < 0)
        return -1;
    /* The pointers are formed after the last call that works on the parser, from offsets, so they
       do not depend on p->buf staying in place during those calls. */
    const char *t = p->buf + type, *n = p->buf + name;
    /* A repeated name with the same type reopens the earlier section, and its options are merged
       there: two "config a x" give one section, while "config b x" after "config a x" is an error.
       An empty name makes a new anonymous section each time. */
    struct uci_section *s = *n ? uci_find_section(p, n) : NULL;
    if (s && strcmp(s->type, t))
        return uci_fail_parse(p, "section of different type overwrites prior section with same name");
    if (!s && !(s = uci_new_section(p, t, *n ? n : NULL)))
        return uci_fail_mem(p);
    p->section = s;
    return 0;
}

static int st_option(struct parser *p, int list)
{
    /* p->section is the section of the latest config statement, and stays NULL until there is one. */
    if (!p->section)
        return uci_fail_parse(p, "option/list command found before the first section");
    size_t name, value;
    if (uci_after_command(p, "option without name") < 0 || uci_next_arg(p, 1, 1, 0, &name) < 0 ||
        uci_next_arg(p, 0, 0, 0, &value) < 0 || uci_end_of_statement(p) < 0)
        return -1;
    const char *n = p->buf + name, *v = p->buf + value;
    return list ? uci_append_list(p, p->section, n, v) : uci_set_option(p, p->section, n, v);
}

static int is_command(const char *w, const char *longname)
{
    /* Either the first letter alone or the whole word matches: "c" and "config" do, "con" does
       not. */
    return w[0] == longname[0] && (!w[1] || !strcmp(w + 1, longname + 1));
}

/* One line from the buffer's start: statements, which ';' may separate. */
static int parse_line(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    uci_skip_space(p);
    for (;;) {
        /* the command word ends at a space or tab only, and is cut off there */
        size_t i = p->pos;
        while (p->buf[i] == ' ' || p->buf[i] == '\t')
            i++;
        if (!p->buf[i])
            return 0;
        const char *w = p->buf + i;
        /* A ';' does not end the word, so "config;" is taken whole and fails as an invalid
           command. */
        while (p->buf[i] && p->buf[i] != ' ' && p->buf[i] != '\t')
            i++;
        p->buf[i] = '\0';
        int r;
        /* A comment takes the rest of the line, including any ';' in it. */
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
            r = uci_fail_parse(p, "invalid command");
        /* After success the loop looks for another statement from p->pos, where the handler left
           it. */
        if (r < 0)
            return -1;
    }
}

static int parse_file(struct parser *p, struct uci_context *ctx, const char *pkgname)
{
    while (!p->eof) {
        p->pos = 0;
        if (uci_get_line(p, 0) < 0)
            return -1;
        if (p->buf[0] && parse_line(p, ctx, pkgname) < 0)
            return -1;
    }
    /* A file without any section still yields a package, an empty one. */
    return p->pkg ? 0 : start_package(p, ctx, pkgname);
}

/* ---- files ---------------------------------------------------------- */

/* The whole file: UCI_ERR_NOTFOUND unless it is a regular file. */
int uci_read_file(const char *path, char **text, size_t *len)
{
    struct stat st;
    /* Checking before open keeps devices and FIFOs from being opened at all. O_NONBLOCK below
       covers a path that changes in between, as opening a FIFO for reading would otherwise wait
       for a writer. */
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
    /* This checks the file actually opened, which may differ from the one stat saw. Its size, too,
       was taken under the lock, after a writer had finished. */
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return UCI_ERR_NOTFOUND;
    }
    if ((uintmax_t)st.st_size > UCI_MAX_FILE_SIZE) {
        close(fd);
        return UCI_ERR_IO;
    }
    /* The spare byte lets the read that reports the end of the file run without growing the
       buffer: 100 bytes give a cap of 101, the first read can fill 100 and the next returns 0. It
       also keeps the size above zero for an empty file. */
    size_t cap = (size_t)st.st_size + 1, n = 0;
    char *buf = malloc(cap);
    if (!buf) {
        close(fd);
        return UCI_ERR_MEM;
    }
    /* the file may grow while it is read: the size cap holds regardless */
    int rc = UCI_OK;
    for (;;) {
        /* A full buffer must grow before the next read, since a read of zero bytes returns 0 and
           would pass for the end of the file. */
        if (n == cap) {
            /* A failed realloc leaves buf valid, and it is freed after the loop. */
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
    /* Doubling can take the buffer past the limit: a file that grows from 10 to 18 MiB while being
       read fits in the doubled buffer and is refused only here. */
    if (rc == UCI_OK && n > UCI_MAX_FILE_SIZE)
        rc = UCI_ERR_IO;
    if (rc != UCI_OK) {
        free(buf);
        return rc;
    }
    *text = buf;
    *len = n;
    /* The caller now owns the text. It has no terminating NUL, so it must be used together with
       len. */
    return UCI_OK;
}

char *uci_join_path(const char *dir, const char *name)
{
    /* The two extra bytes are for the slash and the NUL. */
    size_t n = strlen(dir) + strlen(name) + 2;
    char *path = malloc(n);
    if (path)
        snprintf(path, n, "%s/%s", dir, name);
    return path;
}

/* ---- loading a package ---------------------------------------------------- */

int uci_file_load(struct uci_context *ctx, const char *name, struct uci_package **pkg)
{
    const char *pkgname;
    char *path;
    int by_name = 0;
    /* Of the names that start with a dot, only those starting with "./" are paths; "../x" and ".x"
       are not found. */
    if (name[0] == '.' && name[1] != '/')
        return uci_set_error(ctx, UCI_ERR_NOTFOUND);
    if (name[0] == '/' || name[0] == '.') {
        /* Both forms contain a slash, so strrchr cannot return NULL here. "/tmp/net" gives the
           package name "net". */
        pkgname = strrchr(name, '/') + 1;
        path = strdup(name);
    } else {
        if (!uci_valid_package(name))
            return uci_set_error(ctx, UCI_ERR_INVAL);
        pkgname = name;
        by_name = 1;
        path = uci_join_path(UCI_OVERRIDE_DIR, name);
        struct stat st;
        /* Anything that exists under this name in the override directory wins, even if it then
           proves not to be a regular file. Any stat failure falls back to confdir. */
        if (path && stat(path, &st) != 0) {
            free(path);
            path = uci_join_path(ctx->confdir, name);
        }
    }
    if (!path)
        return uci_set_error(ctx, UCI_ERR_MEM);

    char *text;
    size_t len;
    int rc = uci_read_file(path, &text, &len);
    /* For a path the name is checked only after reading, so a missing file is reported as not
       found whatever its name. */
    if (rc == UCI_OK && !uci_valid_package(pkgname)) {
        free(text);
        rc = UCI_ERR_INVAL;
    }
    if (rc != UCI_OK) {
        free(path);
        return uci_set_error(ctx, rc);
    }

    struct parser ps;
    memset(&ps, 0, sizeof ps);
    ps.text = text;
    ps.len = len;
    /* Growing the empty index switches it on: the find functions walk the lists while its capacity
       is zero. */
    int r = uci_index_grow(&ps.index) ? parse_file(&ps, ctx, pkgname) : uci_fail_mem(&ps);
    free(ps.buf);
    free(ps.index.slots);
    free(text);
    struct uci_package *p = ps.pkg;
    /* The partial package is not in ctx->root yet, so it can be freed without unlinking. */
    if (r < 0) {
        if (p)
            uci_free_package(p);
        free(path);
        /* This call clears the error details, so they have to be filled in after it. */
        uci_set_error(ctx, ps.err);
        if (ps.err == UCI_ERR_PARSE) {
            ctx->err_reason = ps.reason;
            ctx->err_line = ps.line;
            ctx->err_byte = (int)ps.byte;
        }
        return ps.err;
    }
    /* The package owns the path from here on; uci_free_package frees it. */
    p->path = path;
    if (by_name)
        uci_apply_saved_changes(p);
    *pkg = p;
    return UCI_OK;
}
