/*
 * The line buffer, filled as libuci's fgets fills its own, and the words of
 * a line, unquoted in place: what a file's statements and the save
 * directory's lines are read with.
 */
#include "uci_internal.h"

#include <stdlib.h>
#include <string.h>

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

int uci_fail_mem(struct parser *p)
{
    p->err = UCI_ERR_MEM;
    return -1;
}

int uci_fail_parse(struct parser *p, const char *reason)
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
        return uci_fail_mem(p);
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
int uci_get_line(struct parser *p, size_t offset)
{
    if (!p->buf) {
        if (!(p->buf = calloc(1, LINE_BUF_START)))
            return uci_fail_mem(p);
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

/* The C locale's white space, whatever locale the process runs in. */
static int is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void uci_skip_space(struct parser *p)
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
        return uci_get_line(p, p->pos);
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
            if (uci_get_line(p, p->pos) < 0)
                return -1;
            if (!CUR(p))
                return uci_fail_parse(p, q == '"' ? "EOF with unterminated \"" : "EOF with unterminated '");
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
int uci_next_arg(struct parser *p, int required, int name, int package, size_t *at)
{
    uci_skip_space(p);
    size_t start = p->pos, target = start;
    if (CUR(p) == ';') {
        CUR(p) = '\0';
        p->pos++;
    } else if (word(p, &target) < 0) {
        return -1;
    }
    *at = start;
    if (!p->buf[start])
        return required ? uci_fail_parse(p, "insufficient arguments") : 0;
    if (name && !uci_valid_str(p->buf + start, 1, package))
        return uci_fail_parse(p, "invalid character in name field");
    return 0;
}

int uci_end_of_statement(struct parser *p)
{
    size_t extra;
    uci_skip_space(p);
    if (uci_next_arg(p, 0, 0, 0, &extra) < 0)
        return -1;
    return p->buf[extra] ? uci_fail_parse(p, "too many arguments") : 0;
}

/* Steps over the command word, which must be followed by something. */
int uci_after_command(struct parser *p, const char *reason)
{
    size_t add = strlen(p->buf + p->pos) + 1;
    if (p->pos + add > p->filled)
        return uci_fail_parse(p, reason);
    p->pos += add;
    return 0;
}

