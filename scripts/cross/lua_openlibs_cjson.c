/* Takes the place of Lua's linit.o in a cross sysroot's liblua.a. The
 * binaries there are static, so Lua cannot load a C module from a file; the
 * simulated controller's require "cjson" finds lua-cjson, linked in, through
 * package.preload instead, as a router's Lua finds cjson.so on its path. */
#include "lauxlib.h"
#include "lualib.h"

int luaopen_cjson(lua_State *L);

static const luaL_Reg libs[] = {
    {"", luaopen_base},         {LUA_LOADLIBNAME, luaopen_package}, {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io}, {LUA_OSLIBNAME, luaopen_os},        {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math}, {LUA_DBLIBNAME, luaopen_debug}, {NULL, NULL},
};

LUALIB_API void luaL_openlibs(lua_State *L)
{
    const luaL_Reg *lib;
    for (lib = libs; lib->func; lib++) {
        lua_pushcfunction(L, lib->func);
        lua_pushstring(L, lib->name);
        lua_call(L, 1, 0);
    }
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_cjson);
    lua_setfield(L, -2, "cjson");
    lua_pop(L, 2);
}
