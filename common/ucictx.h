// The uci configuration: owning handles, the daemon's configuration file and
// what its sections mean.
#ifndef HUE_COMMON_UCICTX_H
#define HUE_COMMON_UCICTX_H

#include <uci.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/logtext.h"

namespace hue {

// The bridges' and lights' configuration, read afresh by every operation that
// needs it.
constexpr const char *HUE_CONFIG_FILE = "/etc/config/philips_hue";

struct UciFree {
    void operator()(uci_context *c) const { uci_free_context(c); }
};
using UciPtr = std::unique_ptr<uci_context, UciFree>;

// One package loaded in a context of its own, both freed on every path. The
// callers log a failure in words of their own.
class UciFile {
public:
    enum class Status { Loaded, NoContext, NotLoaded };

    // name: a path, or a package name looked up in /etc/config.
    explicit UciFile(const char *name) : ctx_(uci_alloc_context())
    {
        if (ctx_ && (uci_load(ctx_.get(), name, &pkg_) != UCI_OK || !pkg_))
            pkg_ = nullptr;
    }
    ~UciFile()
    {
        if (pkg_)
            uci_unload(ctx_.get(), pkg_);
    }
    UciFile(const UciFile &) = delete;
    UciFile &operator=(const UciFile &) = delete;

    Status status() const { return !ctx_ ? Status::NoContext : !pkg_ ? Status::NotLoaded : Status::Loaded; }
    uci_context *ctx() const { return ctx_.get(); }
    uci_package *pkg() const { return pkg_; }
    // The option's text, or null when the section has no string option name.
    const char *option(uci_section *s, const char *name) const { return uci_lookup_option_string(ctx_.get(), s, name); }

private:
    UciPtr ctx_;
    uci_package *pkg_ = nullptr;
};

// After a load of path that failed on the file's text: libuci's account of
// where and why ("<path>: Parse error (<reason>) at line N, byte M"), logged
// at ERROR in fn's name. Nothing for any other failure (a missing file, say):
// libuci keeps the last parse error's detail in a static buffer and appends
// it to the text of every later failure, whatever its kind.
inline void hue_logParseError(const char *fn, const UciFile &cfg, const char *path)
{
    if (!cfg.ctx() || cfg.pkg() || cfg.ctx()->err != UCI_ERR_PARSE)
        return;
    char *text = nullptr;
    uci_get_errorstr(cfg.ctx(), &text, path);
    if (!text)
        return;
    const LogText shown = hue_logText(text, std::strlen(text));
    HUE_ERROR_AS(fn, "%.*s", shown.n, shown.p);
    std::free(text);
}

// The daemon's own settings in HUE_CONFIG_FILE: `config hued 'daemon'`. A
// section of this type is neither a bridge nor a light, whatever it holds.
constexpr const char *HUE_DAEMON_SECTION_TYPE = "hued";
constexpr const char *HUE_DAEMON_SECTION = "daemon";

inline bool hue_isDaemonSection(const uci_section *s)
{
    return s->type && std::strcmp(s->type, HUE_DAEMON_SECTION_TYPE) == 0;
}

// A section of HUE_CONFIG_FILE with an option "linkKey" (any text) is a
// bridge, whatever its type and name but the daemon's; every other section
// but the daemon's may name a light.
inline bool hue_isBridgeSection(const UciFile &cfg, uci_section *s)
{
    return !hue_isDaemonSection(s) && cfg.option(s, "linkKey") != nullptr;
}

}  // namespace hue

#endif
