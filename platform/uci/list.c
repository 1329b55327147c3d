/*
 * The tree: its lists, its memory, the name index and the building blocks
 * of sections and options that the file's statements and the saved changes
 * share; uci_lookup_next, as in libuci.
 */
#include "uci_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- lists ---------------------------------------------------------- */

void uci_list_init(struct uci_list *l)
{
    /* Lists are circular and an empty one points to itself, so adding and removing need no NULL
       checks. */
    l->next = l->prev = l;
}

/* Inserts l just before head. With a list's head that is the end of the list; uci_reorder also
   passes an element, to insert in front of it. */
void uci_list_add_tail(struct uci_list *head, struct uci_list *l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

void uci_list_del(struct uci_list *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    /* Pointing the element at itself makes a second removal harmless. */
    uci_list_init(l);
}

/* ---- freeing -------------------------------------------------------- */

static void free_items(struct uci_list *items)
{
    struct uci_element *e, *tmp;
    /* The safe loop holds the next element in tmp, as e is gone by the end of the body. */
    uci_foreach_element_safe(items, tmp, e) {
        free(e->name);
        free(e);
    }
    uci_list_init(items);
}

static void free_option(struct uci_option *o)
{
    /* The type tells which member of v is in use, so it must change together with the value. */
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

/* Does not unlink the package: the caller must have done so, or be discarding the whole list. */
void uci_free_package(struct uci_package *p)
{
    struct uci_element *e, *tmp;
    uci_foreach_element_safe(&p->sections, tmp, e)
        free_section(uci_to_section(e));
    free(p->path);
    free(p->e.name);
    free(p);
}

/* ---- name index (struct index in uci_internal.h) ------------------------ */

static size_t index_hash(const void *owner, const char *name)
{
    /* The owner is part of the key, so options of the same name in different sections are separate
       entries. */
    size_t h = (size_t)(uintptr_t)owner * 0x9e3779b97f4a7c15ull;
    for (; *name; name++)
        h = (h ^ (unsigned char)*name) * 0x100000001b3ull;
    /* Folds high bits into the low ones, which are all that the mask in index_slot keeps. */
    return h ^ (h >> 29);
}

/* Returns the entry for the key, or the empty slot where it belongs. The capacity must not be
   zero. */
static struct index_entry *index_slot(const struct index *ix, const void *owner, const char *name)
{
    /* The capacity is 64 doubled some number of times, so this is a bit mask, and a probe at the
       last slot wraps round to 0. The search ends because index_put keeps at least half of the
       slots empty. */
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
    /* An empty slot is zeroed, so a name that is not there gives NULL. */
    return index_slot(ix, owner, name)->value;
}

/* Returns 0 when out of memory, with the old table intact. Also makes the first table. */
int uci_index_grow(struct index *ix)
{
    size_t cap = ix->cap ? ix->cap * 2 : 64;
    struct index_entry *slots = calloc(cap, sizeof *slots);
    if (!slots)
        return 0;
    struct index old = *ix;
    ix->slots = slots;
    ix->cap = cap;
    /* A slot depends on the capacity, so each entry is placed afresh. The names are not copied and
       the used count stays the same. */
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
    /* With 64 slots the 32nd entry still fits (32 * 2 is not above 64); the 33rd doubles the table
       first. */
    if ((ix->used + 1) * 2 > ix->cap && !uci_index_grow(ix))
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

/* ---- building the package ------------------------------------------- */

struct uci_section *uci_find_section(struct parser *p, const char *name)
{
    /* The index is used only while a file is parsed. Entries cannot be removed from it, so the
       saved changes, which rename and delete, run with an empty index and walk the lists. */
    if (p->index.cap)
        return index_get(&p->index, p->pkg, name);
    struct uci_element *e;
    uci_foreach_element(&p->pkg->sections, e)
        if (!strcmp(e->name, name))
            return uci_to_section(e);
    return NULL;
}

struct uci_option *uci_find_option(struct parser *p, struct uci_section *s, const char *name)
{
    /* Here the owner is the section, where uci_find_section uses the package. */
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
    /* Each step is h * 33 plus the character. For the type "a" that is 5381 * 33 + 97 = 177670,
       whose low 16 bits are b606 in hex. */
    for (; *type; type++)
        h = (h << 5) + h + (unsigned)*type;
    return h & 0x7fffffff;
}

struct uci_section *uci_new_section(struct parser *p, const char *type, const char *name)
{
    struct uci_section *s = calloc(1, sizeof *s);
    if (!s)
        return NULL;
    uci_list_init(&s->options);
    s->e.type = UCI_TYPE_SECTION;
    s->package = p->pkg;
    s->anonymous = !name;
    s->type = strdup(type);
    /* Named sections count too, and uci_delete_section does not lower the count. An anonymous
       section of type "a" made first is cfg01b606; made third, after two named ones, it is
       cfg03b606. */
    p->pkg->n_section++;
    if (name) {
        s->e.name = strdup(name);
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "cfg%02x%04x", (unsigned)p->pkg->n_section, type_hash(type) % (1u << 16));
        s->e.name = strdup(buf);
    }
    /* The index entry comes last, as it borrows the section's name. The section is not in the list
       yet, so a failure can simply free it. */
    if (!s->type || !s->e.name || (p->index.cap && !index_put(&p->index, p->pkg, s->e.name, s))) {
        free(s->type);
        free(s->e.name);
        free(s);
        return NULL;
    }
    uci_list_add_tail(&p->pkg->sections, &s->e.list);
    return s;
}

/* Leaves the type and value zeroed for the caller to set. */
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
    uci_list_add_tail(&s->options, &o->e.list);
    return o;
}

/* An item is a bare element whose name holds the value, which is why free_items frees just the
   name and the element. */
static int append_item(struct uci_option *o, const char *value)
{
    struct uci_element *item = calloc(1, sizeof *item);
    if (!item || !(item->name = strdup(value))) {
        free(item);
        return 0;
    }
    item->type = UCI_TYPE_ITEM;
    uci_list_add_tail(&o->v.list, &item->list);
    return 1;
}

/* `option`: a new option goes to the end, a repeated one keeps its place
 * (a list becomes a string). An empty value changes nothing. */
int uci_set_option(struct parser *p, struct uci_section *s, const char *name, const char *value)
{
    if (!*value)
        return 0;
    struct uci_option *o = uci_find_option(p, s, name);
    if (o && o->type == UCI_TYPE_STRING && !strcmp(o->v.string, value))
        return 0;
    /* The new value is copied before anything changes, so running out of memory leaves an existing
       option as it was. */
    char *v = strdup(value);
    if (!v || (!o && !(o = new_option(p, s, name)))) {
        free(v);
        return uci_fail_mem(p);
    }
    /* A new option has a zeroed value, so there is nothing to release. */
    if (o->type == UCI_TYPE_LIST)
        free_items(&o->v.list);
    else
        free(o->v.string);
    o->type = UCI_TYPE_STRING;
    o->v.string = v;
    return 0;
}

/* `list`: appends an item, empty ones too; a string becomes the first item. */
int uci_append_list(struct parser *p, struct uci_section *s, const char *name, const char *value)
{
    struct uci_option *o = uci_find_option(p, s, name);
    if (!o) {
        if (!(o = new_option(p, s, name)))
            return uci_fail_mem(p);
        o->type = UCI_TYPE_LIST;
        uci_list_init(&o->v.list);
    } else if (o->type == UCI_TYPE_STRING) {
        /* The string is saved before the list is set up in v, and freed whether or not it could be
           appended. On failure the option is left as a valid empty list. */
        char *first = o->v.string;
        o->type = UCI_TYPE_LIST;
        uci_list_init(&o->v.list);
        int ok = append_item(o, first);
        free(first);
        if (!ok)
            return uci_fail_mem(p);
    }
    return append_item(o, value) ? 0 : uci_fail_mem(p);
}

/* ---- changing the tree ---------------------------------------------------- */

void uci_delete_section(struct uci_section *s)
{
    uci_list_del(&s->e.list);
    free_section(s);
}

/* Like uci_delete_section, this leaves the name index alone, so it must not be used with a parser
   whose index is in use. */
void uci_delete_option(struct uci_option *o)
{
    uci_list_del(&o->e.list);
    free_option(o);
}

/* Moves s to position pos (0 the first) among the others. */
void uci_reorder(struct uci_package *pkg, struct uci_section *s, int pos)
{
    /* s is taken out first, so pos counts the other sections only. Moving d to 1 in a b c d walks
       a b c, stops at b with after at a, and gives a d b c. */
    uci_list_del(&s->e.list);
    struct uci_list *after = &pkg->sections;
    struct uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        if (pos-- <= 0)
            break;
        after = &e->list;
    }
    /* With after still at the head, s becomes the first section. If pos is past the end, after is
       the last one and after->next the head, so s goes to the end. */
    uci_list_add_tail(after->next, &s->e.list);
}

/* ---- lookups -------------------------------------------------------------- */

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    /* Here *e is left untouched, unlike in a search that finds nothing, which sets it to NULL. */
    if (!e || !list || !name)
        return uci_set_error(ctx, UCI_ERR_INVAL);
    struct uci_element *it;
    uci_foreach_element(list, it) {
        if (it->name && !strcmp(it->name, name)) {
            *e = it;
            return uci_set_error(ctx, UCI_OK);
        }
    }
    *e = NULL;
    return uci_set_error(ctx, UCI_ERR_NOTFOUND);
}

