// The floors: what any daemon doing this work must spend, written as bare
// programs against the same libraries, with none of the daemon's code.
#ifndef HUE_BENCH_FLOORS_H
#define HUE_BENCH_FLOORS_H

#include <json-c/json.h>
#include <uci.h>

#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace bench {

// A fresh state, the standard libraries, require of the controller module,
// one call of fn with a text argument and two results, close. The text is
// copied into out (when given) or parsed with json-c (parse), as the daemon
// does with it. Returns the text's length, or -1.
inline long bareLuaCall(const char *fn, const char *arg, char *out, size_t outSize, bool parse = false)
{
    lua_State *L = luaL_newstate();
    if (!L)
        return -1;
    luaL_openlibs(L);
    long len = -1;
    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, "luci.model.hueCtrl");
    if (lua_pcall(L, 1, 1, 0) == 0 && lua_type(L, -1) == LUA_TTABLE) {
        lua_getfield(L, -1, fn);
        lua_pushstring(L, arg);
        if (lua_pcall(L, 1, 2, 0) == 0 && lua_isnumber(L, -2) && lua_isstring(L, -1)) {
            size_t n = 0;
            const char *text = lua_tolstring(L, -1, &n);
            len = static_cast<long>(n);
            if (out && n < outSize)
                std::memcpy(out, text, n + 1);
            if (parse) {
                json_object *doc = json_tokener_parse(text);
                if (!doc)
                    len = -1;
                json_object_put(doc);
            }
        }
    }
    lua_close(L);
    return len;
}

// Serialises doc in the form the daemon sends; returns the text's length.
inline size_t bareSerialise(json_object *doc)
{
    size_t len = 0;
    (void)json_object_to_json_string_length(doc, JSON_C_TO_STRING_SPACED, &len);
    return len;
}

// Loads and unloads the configuration file with a context of its own;
// returns the number of sections.
inline int bareUciLoad(const char *path)
{
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return -1;
    uci_package *pkg = nullptr;
    int n = -1;
    if (uci_load(ctx, path, &pkg) == UCI_OK && pkg) {
        n = 0;
        uci_element *e = nullptr;
        uci_foreach_element(&pkg->sections, e) ++n;
        uci_unload(ctx, pkg);
    }
    uci_free_context(ctx);
    return n;
}

}  // namespace bench

#endif
