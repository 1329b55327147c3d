// The two ways to show events: readable text (optionally with tables, for a
// terminal) and JSON lines (for scripts). Both write whole lines to a Sink.
#ifndef IOTCENTER_PRINTER_H
#define IOTCENTER_PRINTER_H

#include <memory>
#include <string>

#include "tools/iotcenter/event.h"
#include "tools/iotcenter/script.h"

namespace iotcenter {

// Where the lines go: this process's stdout and stderr, or a client of the
// control socket (control.h).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void out(const std::string &line) = 0;
    virtual void err(const std::string &line) = 0;
};

// stdout and stderr, each line flushed.
class StdSink : public Sink {
public:
    void out(const std::string &line) override;
    void err(const std::string &line) override;
};

class Printer {
public:
    explicit Printer(Sink &sink) : sink_(sink) {}
    virtual ~Printer() = default;
    virtual void show(const Event &e) = 0;

protected:
    Sink &sink_;
};

// Readable lines; with tables, the lists of light and bridge replies become
// tables, trigger notices one line, and received text loses its control
// characters.
class TextPrinter : public Printer {
public:
    TextPrinter(Sink &sink, bool tables) : Printer(sink), tables_(tables) {}
    void show(const Event &e) override;

private:
    std::string readable(const std::string &s) const;
    void showList(const std::string &text);
    void showMessage(const Event &e);
    bool tables_;
};

// One JSON object a line, errors included.
class JsonPrinter : public Printer {
public:
    using Printer::Printer;
    void show(const Event &e) override;
};

// The printer that opt asks for.
std::unique_ptr<Printer> makePrinter(const Options &opt, Sink &sink);

}  // namespace iotcenter

#endif
