/*
 * Turns an argv into an Options value, and an Options value into the text and JSON that name a
 * run. The parser registers one CLI11 subcommand per command and binds the flags to fields of a
 * single Options, or to locals where commands need different defaults. Validators look at the raw
 * text before CLI11 converts it. After the parse, the chosen subcommand decides which locals are
 * copied into the Options. describe() and toJson() then switch on the command, so that a report
 * holds just the settings that command uses.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "quarn/tessil/channelServer.h"
#include "quarn/tessil/tcp.h"

namespace quarn::perf {

namespace {

// Skips leading blanks because the C conversion functions skip them too: in " -5" the first other
// character is at index 1 and is the minus sign. Empty or blank text gives false and is left to
// the conversion. "-0" counts as negative as well.
bool looksNegative(const std::string& text) {
    const auto at = text.find_first_not_of(" \t");
    return at != std::string::npos && text[at] == '-';
}

// Runs on the text before conversion, so "-5" is refused by name instead of wrapping round
// into a huge unsigned size.
const CLI::Validator nonNegative(
    [](std::string& text) {
        // A CLI11 validator accepts by returning an empty string; any other string is the error
        // message shown to the user.
        return looksNegative(text) ? "must not be negative (got " + text + ")" : std::string();
    },
    "NONNEGATIVE", "nonNegative");

// A check for durations: the text must be a whole floating-point number, finite and above zero.
// Text that is no number is passed on, so that the user gets one conversion error and not two
// different ones.
const CLI::Validator positiveSeconds(
    [](std::string& text) {
        errno = 0;
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // With "abc" nothing is consumed and end stays at the start; with "5s" it stops at the
        // 's'. Both are let through here and then fail in CLI11's own conversion to double.
        if (end == text.c_str() || *end != '\0') return std::string();  // conversion reports it
        // strtod also accepts "inf" and "nan", and turns "1e999" into infinity. The isfinite test
        // is needed for NaN in particular, since NaN <= 0 is false.
        if (!std::isfinite(value) || value <= 0)
            return "must be a number of seconds greater than 0 (got " + text + ")";
        return std::string();
    },
    "SECONDS>0", "positiveSeconds");

const CLI::Validator addressList(
    [](std::string& text) {
        try {
            // A trial parse whose result is dropped. parseCommandLine() parses the same text again
            // once the command is known, so a malformed list is already reported here as a bad
            // argument.
            if (tessil::parseAddressList(text).empty()) return std::string("no address given");
        } catch (const std::invalid_argument& error) {
            // The library's own message becomes the validator's error; an exception of this type
            // would otherwise leave the parse past the CLI::ParseError handlers.
            return std::string(error.what());
        }
        return std::string();
    },
    "HOST:PORT[,HOST:PORT...]", "addressList");

// A finite number greater than 0.
const CLI::Validator positiveNumber(
    [](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') return std::string();  // conversion reports it
        // Same test as in positiveSeconds, with a message that does not speak of seconds: "0",
        // "-1", "inf" and "nan" are refused.
        if (!std::isfinite(value) || value <= 0)
            return "must be a number greater than 0 (got " + text + ")";
        return std::string();
    },
    "NUMBER>0", "positiveNumber");

// A whole number of at least 1, checked before conversion as nonNegative is.
const CLI::Validator atLeastOne(
    [](std::string& text) {
        // Has to come before strtoull, which accepts a minus sign and wraps: "-5" would become
        // 2^64 - 5 and pass the test for at least 1.
        if (looksNegative(text)) return "must be at least 1 (got " + text + ")";
        char* end = nullptr;
        // strtoull leaves errno alone on success, so an old error must be cleared before errno can
        // tell an overflow.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // For unsigned values this refuses exactly zero. Text that is no whole number, such as
        // "1.5", and numbers that overflow are passed on to the conversion, which knows the range
        // of the target type.
        if (end != text.c_str() && *end == '\0' && errno == 0 && value < 1)
            return "must be at least 1 (got " + text + ")";
        return std::string();
    },
    "N>=1", "atLeastOne");

// Shows no default in the help: without the flag the run lasts until a signal, and the caller
// finds that out with count("--seconds"), not from the value of the variable.
void addSeconds(CLI::App& app, double& seconds, const std::string& help) {
    app.add_option("--seconds", seconds, help)->check(positiveSeconds);
}

// The latency flag changes the help text alone; the option is bound and parsed the same way for
// each command.
void addJson(CLI::App& app, std::string& file, bool latency = false) {
    app.add_option("--json", file,
                   std::string("write the report as JSON to this file: the configuration, the "
                               "host, the summary, every rate report with its time (series), "
                               "the passes per monitor, the resource samples") +
                       (latency ? " and the latency figures" : ""));
}

}  // namespace

// Gives the word used on the command line, which describe() and toJson() repeat in their output.
// The switch has no default, so a compiler can warn about an enumerator that was left out; the "?"
// is for values outside the enumeration.
const char* commandName(Command command) {
    switch (command) {
        case Command::all:
            return "all";
        case Command::record:
            return "record";
        case Command::monitor:
            return "monitor";
        case Command::get:
            return "get";
        case Command::put:
            return "put";
        case Command::latency:
            return "latency";
    }
    return "?";
}

// Works in four steps: register the flags, check the first word, let CLI11 parse, then settle the
// fields that depend on the command. The bound variables are locals that CLI11 writes through
// references, so they have to stay alive until app.parse() has returned.
ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    Options o;
    // Shared by the --seconds flags of all commands but latency. It is a plain double as a target
    // for the parser; o.seconds is set from it afterwards and stays empty when there is no limit.
    double seconds = 0;
    // Raw text of --address, shared by monitor, get, put and latency. Empty means that the flag
    // was not given.
    std::string addressText;

    CLI::App app(
        "Array throughput tests: a record rewriting a large int64 array, and monitor, "
        "get and put clients on it, in one process or across the network, and a probe "
        "of their latency. Lines of "
        "the library go to standard output unchanged; the program's own lines begin "
        "with \"# sorvend-perf \".",
        "sorvend-perf");
    // Exactly one subcommand is required, which is what makes the front() of the parsed
    // subcommands valid further down.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 clean run, 1 a component could not be created, 2 bad arguments, "
        "3 the run saw data errors (\"error first=\" lines).");

    CLI::App* all =
        app.add_subcommand("all", "record, monitor, get and put in one process, then a summary");
    // capture_default_str() copies the present value of the bound variable into the help, so a
    // variable must hold its default before this call. Here that is the "local" of Options.
    all->add_option("--provider", o.provider, "provider of the three clients")
        ->check(CLI::IsMember({"local", "tcp"}))
        ->capture_default_str();
    all->add_option("--size", o.size, "elements per array")
        ->check(nonNegative)
        ->capture_default_str();
    // At least 1 for this command, whereas record and monitor also accept a queue size of 0.
    all->add_option("--queue-size", o.queueSize, "queue size of the monitor")
        ->check(atLeastOne)
        ->capture_default_str();
    // One number governs both clients of this command: the get and the put re-create their
    // channels at the same interval, while the two flags below keep their operations apart.
    all->add_option("--iter-create-channel", o.iterCreateChannel,
                    "gets, and puts, between re-creations of the get's and the put's channel, 0 "
                    "never")
        ->check(nonNegative)
        ->capture_default_str();
    all->add_option("--iter-create-get", o.iterCreateGet,
                    "gets between re-creations of the channel get, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    all->add_option("--iter-create-put", o.iterCreatePut,
                    "puts between re-creations of the channel put, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    // Set before the option captures its default, so that the help shows 10. The value stays in
    // the shared variable, which does no harm to the other commands: they copy it only when their
    // own --seconds was given.
    seconds = 10;
    all->add_option("--seconds", seconds, "seconds to run")
        ->check(positiveSeconds)
        ->capture_default_str();
    addJson(*all, o.jsonFile);

    CLI::App* record = app.add_subcommand(
        "record", "one started array record, optional monitors on it, optionally served over TCP");
    record->add_option("--name", o.name, "record name")->capture_default_str();
    record->add_option("--size", o.size, "elements per array")
        ->check(nonNegative)
        ->capture_default_str();
    // The same field serves the --delay of get and of put, where it is the pause after an
    // operation.
    record->add_option("--delay", o.delay, "seconds the writer sleeps between passes")
        ->check(nonNegative)
        ->capture_default_str();
    record->add_option("--trace-level", o.traceLevel, "record trace level")
        ->check(nonNegative)
        ->capture_default_str();
    record->add_option("--monitors", o.monitors, "in-process monitors on the record")
        ->check(nonNegative)
        ->capture_default_str();
    // Shared with the monitor command and with all, but checked with nonNegative, so 0 is accepted
    // here.
    record->add_option("--queue-size", o.queueSize, "queue size of each monitor")
        ->check(nonNegative)
        ->capture_default_str();
    record->add_option("--wait-time", o.waitTime, "seconds each monitor waits per update")
        ->check(nonNegative)
        ->capture_default_str();
    record->add_flag("--serve", o.serve, "serve the record database over TCP");
    record->add_option("--bind", o.bindAddress, "address to listen on (with --serve)")
        ->capture_default_str();
    record->add_option("--port", o.port, "port to listen on, 0 picks a free one (with --serve)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    record->add_flag("--allow-put", o.allowPut,
                     "serve remote puts also when bound to a non-loopback address");
    // Replaces the default written in Options by the one of the library's server configuration,
    // before the option below captures it for the help. The upper bound of the range comes from
    // the library too, so both follow it when it changes.
    o.ioThreads = static_cast<int>(tessil::ChannelServerConfig().ioThreads);
    record
        ->add_option("--io-threads", o.ioThreads,
                     "I/O threads of the server, each serving its share of the connections "
                     "(with --serve)")
        ->check(CLI::Range(1, static_cast<int>(tessil::ChannelServerConfig::maxIoThreads)))
        ->capture_default_str();
    // The help lists the server bounds by asking the library for the names and values of a default
    // configuration, so a bound added there appears here without a change. Each one goes on a line
    // of its own, as "  NAME (default VALUE)".
    std::string limitNames;
    for (const auto& [name, value] : tessil::serverLimits(tessil::ChannelServerConfig()))
        limitNames += "\n  " + name + " (default " + value + ")";
    // The entries are kept as text in the order given. They are checked here one at a time, and
    // the text is what describe() and toJson() report.
    record
        ->add_option("--limit", o.serverLimits,
                     "a bound of the server as NAME=VALUE (with --serve; repeatable); byte counts "
                     "take K, M or G, time-outs seconds:" +
                         limitNames)
        ->check(
            [](const std::string& entry) {
                // Splits at the first '=', so a value may itself contain one: "a=b=c" is the name
                // "a" with the value "b=c". toJson() splits in the same way and relies on this
                // check for the '=' to be there.
                const std::size_t eq = entry.find('=');
                if (eq == std::string::npos) return "expected NAME=VALUE, got \"" + entry + "\"";
                // A throwaway configuration: the entry is applied to it just to learn whether the
                // library takes the name and the value. It starts afresh for each entry, so
                // entries are not checked against one another.
                tessil::ChannelServerConfig scratch;
                try {
                    tessil::setServerLimit(scratch, entry.substr(0, eq), entry.substr(eq + 1));
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
                return std::string();
            },
            "NAME=VALUE");
    addSeconds(*record, seconds, "seconds to run (default: until SIGINT or SIGTERM)");
    addJson(*record, o.jsonFile);

    CLI::App* monitor = app.add_subcommand("monitor", "one monitor client");
    CLI::App* get = app.add_subcommand("get", "one get client");
    CLI::App* put = app.add_subcommand("put", "one put client");
    // The three clients share their target flags; their provider defaults to "tcp".
    std::string monitorProvider = "tcp", getProvider = "tcp", putProvider = "tcp";
    // Three strings and not o.provider, because that field holds "local", the default shown for
    // all. The first pair spells out its type so that the loop's list has one; the other two take
    // it from there.
    for (auto [client, provider] : {std::pair<CLI::App*, std::string*>{monitor, &monitorProvider},
                                    {get, &getProvider},
                                    {put, &putProvider}}) {
        // No list of allowed names here, unlike all and latency: another name is passed on as it
        // is in o.provider.
        client->add_option("--provider", *provider, "channel provider: tcp (network) or local")
            ->capture_default_str();
        // The three clients write into the same string. That is unambiguous because just one
        // subcommand can be parsed in a run.
        client->add_option("--address", addressText, "servers of the tcp provider")
            ->check(addressList);
        client->add_option("--channel", o.channel, "channel (record name) to use")
            ->capture_default_str();
        addSeconds(*client, seconds, "seconds to run (default: until SIGINT or SIGTERM)");
        addJson(*client, o.jsonFile);
    }
    monitor->add_option("--queue-size", o.queueSize, "monitor queue size")
        ->check(nonNegative)
        ->capture_default_str();
    monitor->add_option("--wait-time", o.waitTime, "seconds the checker waits per update")
        ->check(nonNegative)
        ->capture_default_str();
    get->add_option("--iter-create-channel", o.iterCreateChannel,
                    "gets between re-creations of the channel, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    // Kept in a field separate from the put's interval while parsing; the one that applies is
    // copied to iterCreateOperation at the end.
    get->add_option("--iter-create-get", o.iterCreateGet,
                    "gets between re-creations of the channel get, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    get->add_option("--delay", o.delay, "seconds to sleep after each get")
        ->check(nonNegative)
        ->capture_default_str();
    put->add_option("--size", o.size, "elements per array written")
        ->check(nonNegative)
        ->capture_default_str();
    put->add_option("--iter-create-channel", o.iterCreateChannel,
                    "puts between re-creations of the channel, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    put->add_option("--iter-create-put", o.iterCreatePut,
                    "puts between re-creations of the channel put, 0 never")
        ->check(nonNegative)
        ->capture_default_str();
    put->add_option("--delay", o.delay, "seconds to sleep after each put")
        ->check(nonNegative)
        ->capture_default_str();

    CLI::App* latency = app.add_subcommand(
        "latency",
        "latency of one update, of a put's round trip and of a put until a monitor sees it, "
        "measured by a probe of the program's own (not one of the four components), with "
        "percentiles in microseconds");
    latency->footer(
        "The probe writes a record of its own at --rate passes per second and puts into a "
        "second record of its own at the same rate, one put at a time; a monitor on each, in "
        "this process, times the updates and the puts' arrival. With --provider tcp it serves "
        "both records on 127.0.0.1 (a free port) and reaches them over loopback, unless "
        "--address names a server: then it measures the record --channel there, whose writer "
        "is that server's, and its puts go to that record too. The update latency compares "
        "the record's time stamp with this host's clock: across hosts it needs synchronised "
        "clocks.");
    // Latency has its own provider, size and seconds variables because its defaults ("local", 1000
    // and 5) must not overwrite those of the other commands in the shared Options. They are copied
    // over only when latency is the chosen command.
    std::string latencyProvider = "local";
    latency->add_option("--provider", latencyProvider, "provider of the monitors and the put")
        ->check(CLI::IsMember({"local", "tcp"}))
        ->capture_default_str();
    latency
        ->add_option("--address", addressText,
                     "server of the record to measure (with --provider tcp); default: the "
                     "probe serves its own")
        ->check(addressList);
    latency->add_option("--channel", o.channel, "record to measure at --address")
        ->capture_default_str();
    std::size_t latencySize = 1000;
    latency->add_option("--size", latencySize, "elements per array written")
        ->check(atLeastOne)
        ->capture_default_str();
    // Bound directly to the Options field, as no other command has a rate. The value must be above
    // 0 because the probe divides by it to get its period.
    latency->add_option("--rate", o.rate, "writer passes per second, and puts per second")
        ->check(positiveNumber)
        ->capture_default_str();
    double latencySeconds = 5;
    latency->add_option("--seconds", latencySeconds, "seconds to measure")
        ->check(positiveSeconds)
        ->capture_default_str();
    addJson(*latency, o.jsonFile, true);

    ParseResult result;
    // CLI11 would only say that a subcommand is required; name the word it did not know.
    const std::string first = argc > 1 ? argv[1] : "";
    // Words that begin with '-' are left to CLI11, so --help works without a subcommand, and so is
    // an empty command line. The names here and in the message repeat the subcommands registered
    // above: a new one has to be added in both places or it is refused.
    if (!first.empty() && first[0] != '-' && first != "all" && first != "record" &&
        first != "monitor" && first != "get" && first != "put" && first != "latency") {
        err << "unknown subcommand " << argv[1]
            << " (expected all, record, monitor, get, put or latency)\nRun with --help for more "
               "information.\n";
        result.exitCode = 2;
        return result;
    }
    try {
        // Fills the bound variables. Flags that are absent leave their variable at its default.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // For a help request CLI11 prints the help to the first stream and returns 0. The two help
        // exceptions derive from ParseError, so their handlers must stand before that one or help
        // would end with code 2.
        result.exitCode = app.exit(e, out, err);
        return result;
    } catch (const CLI::CallForAllHelp& e) {
        result.exitCode = app.exit(e, out, err);
        return result;
    } catch (const CLI::ParseError& e) {
        // Both streams are err, so nothing of a failed parse reaches the regular output. CLI11's
        // own code for the kind of error is dropped in favour of the 2 that the footer promises.
        app.exit(e, err, err);
        result.exitCode = 2;
        return result;
    }

    CLI::App* chosen = app.get_subcommands().front();
    if (chosen == all) {
        o.command = Command::all;
        // Copied without asking whether the flag was given, since this command has a default
        // duration: without --seconds the run takes the 10 set above.
        o.seconds = seconds;
    } else if (chosen == latency) {
        o.command = Command::latency;
        o.provider = latencyProvider;
        o.size = latencySize;
        o.seconds = latencySeconds;
        // Reports a combination of flags that no single validator can see. It returns the result
        // with options still empty, which tells the caller not to run.
        auto refuse = [&](const std::string& text) {
            err << "latency: " << text << "\nRun with --help for more information.\n";
            result.exitCode = 2;
            return result;
        };
        if (!addressText.empty() && o.provider != "tcp")
            return refuse("--address needs --provider tcp");
        // Asks whether the flag was given, not what it holds: o.channel has a default name, so the
        // value cannot tell.
        if (latency->count("--channel") > 0 && addressText.empty())
            return refuse(
                "--channel names a record at --address; without --address the probe "
                "measures records of its own");
    } else {
        if (chosen == record) o.command = Command::record;
        // The comma joins two assignments into the one statement the if governs; both happen for
        // this command or neither does.
        if (chosen == monitor) o.command = Command::monitor, o.provider = monitorProvider;
        if (chosen == get) o.command = Command::get, o.provider = getProvider;
        if (chosen == put) o.command = Command::put, o.provider = putProvider;
        // Without the flag the optional stays empty, which means running until a signal. Copying
        // the variable regardless would give the leftover 10 seconds of all.
        if (chosen->count("--seconds") > 0) o.seconds = seconds;
        // From here on a get or put client reads one field for its interval, whichever of the two
        // flags filled it. For the other commands it stays 0.
        if (o.command == Command::get) o.iterCreateOperation = o.iterCreateGet;
        if (o.command == Command::put) o.iterCreateOperation = o.iterCreatePut;
    }
    if (!addressText.empty()) o.addresses = tessil::parseAddressList(addressText);
    // Setting the optional is the sign to go ahead; exitCode keeps its 0.
    result.options = o;
    return result;
}

// Builds the line as key=value pairs with spaces between them. The keys follow the names of the
// flags, and flags that do not apply to the command are left out.
std::string describe(const Options& o) {
    std::ostringstream text;
    text << "command=" << commandName(o.command);
    auto seconds = [&] {
        // Tests whether a limit is present, not whether it is zero.
        if (o.seconds)
            text << " seconds=" << *o.seconds;
        else
            text << " seconds=until-signal";
    };
    auto target = [&] {
        text << " provider=" << o.provider << " channel=" << o.channel;
        if (!o.addresses.empty()) {
            text << " address=";
            // The comma is put before each address except the first: two addresses print as
            // "a:1,b:2".
            for (std::size_t i = 0; i < o.addresses.size(); ++i)
                text << (i ? "," : "") << o.addresses[i];
        }
    };
    switch (o.command) {
        case Command::all:
            text << " provider=" << o.provider << " size=" << o.size
                 << " queue-size=" << o.queueSize << " iter-create-channel=" << o.iterCreateChannel
                 << " iter-create-get=" << o.iterCreateGet
                 << " iter-create-put=" << o.iterCreatePut;
            break;
        case Command::latency:
            text << " provider=" << o.provider;
            // The channel is printed just with an address, because without one the probe measures
            // records of its own and o.channel plays no part.
            if (!o.addresses.empty()) {
                text << " address=";
                for (std::size_t i = 0; i < o.addresses.size(); ++i)
                    text << (i ? "," : "") << o.addresses[i];
                text << " channel=" << o.channel;
            }
            text << " size=" << o.size << " rate=" << o.rate;
            break;
        case Command::record:
            text << " name=" << o.name << " size=" << o.size << " delay=" << o.delay
                 << " trace-level=" << o.traceLevel << " monitors=" << o.monitors
                 << " queue-size=" << o.queueSize << " wait-time=" << o.waitTime
                 << " serve=" << (o.serve ? "yes" : "no");
            // Settings of the server are shown only when there is one; otherwise serve=no stands
            // alone.
            if (o.serve)
                text << " bind=" << o.bindAddress << " port=" << o.port
                     << " allow-put=" << (o.allowPut ? "yes" : "no")
                     << " io-threads=" << o.ioThreads;
            if (o.serve && !o.serverLimits.empty()) {
                text << " limits=";
                for (std::size_t i = 0; i < o.serverLimits.size(); ++i)
                    text << (i ? "," : "") << o.serverLimits[i];
            }
            break;
        case Command::monitor:
            target();
            text << " queue-size=" << o.queueSize << " wait-time=" << o.waitTime;
            break;
        case Command::get:
            target();
            // Takes the combined field that parseCommandLine() fills, not iterCreateGet. An
            // Options built by hand must set iterCreateOperation to have its interval reported.
            text << " iter-create-channel=" << o.iterCreateChannel
                 << " iter-create-get=" << o.iterCreateOperation << " delay=" << o.delay;
            break;
        case Command::put:
            target();
            text << " size=" << o.size << " iter-create-channel=" << o.iterCreateChannel
                 << " iter-create-put=" << o.iterCreateOperation << " delay=" << o.delay;
            break;
    }
    seconds();
    return text.str();
}

// Follows the same choice of fields per command as describe(), with camelCase keys. A setting
// added to one of the two has to be added to the other to keep them in step.
nlohmann::json toJson(const Options& o) {
    nlohmann::json j;
    j["command"] = commandName(o.command);
    // An open-ended run is reported as null. Both branches are wrapped as JSON because the
    // conditional operator needs one common type.
    j["seconds"] = o.seconds ? nlohmann::json(*o.seconds) : nlohmann::json(nullptr);
    switch (o.command) {
        case Command::all:
            j["provider"] = o.provider;
            j["size"] = o.size;
            j["queueSize"] = o.queueSize;
            j["iterCreateChannel"] = o.iterCreateChannel;
            j["iterCreateGet"] = o.iterCreateGet;
            j["iterCreatePut"] = o.iterCreatePut;
            break;
        case Command::latency:
            j["provider"] = o.provider;
            // An empty list becomes an empty array, while the channel beside it becomes null,
            // since the name is then not used.
            j["address"] = o.addresses;
            j["channel"] =
                o.addresses.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.channel);
            j["size"] = o.size;
            j["rate"] = o.rate;
            break;
        case Command::record:
            j["name"] = o.name;
            j["size"] = o.size;
            j["delay"] = o.delay;
            j["traceLevel"] = o.traceLevel;
            j["monitors"] = o.monitors;
            j["queueSize"] = o.queueSize;
            j["waitTime"] = o.waitTime;
            j["serve"] = o.serve;
            if (o.serve) {
                j["bind"] = o.bindAddress;
                j["port"] = o.port;
                j["allowPut"] = o.allowPut;
                j["ioThreads"] = o.ioThreads;
                // Starts as an object so that a server without limits reports {} and not null.
                nlohmann::json limits = nlohmann::json::object();
                for (const std::string& entry : o.serverLimits) {
                    const std::size_t eq = entry.find('=');
                    // The values stay strings as typed, suffixes included. If a name was given
                    // twice, the later entry replaces the earlier one here, whereas describe()
                    // prints both.
                    limits[entry.substr(0, eq)] = entry.substr(eq + 1);
                }
                j["limits"] = limits;
            }
            break;
        case Command::monitor:
        case Command::get:
        case Command::put:
            j["provider"] = o.provider;
            j["channel"] = o.channel;
            j["address"] = o.addresses;
            if (o.command == Command::monitor) {
                j["queueSize"] = o.queueSize;
                j["waitTime"] = o.waitTime;
            } else {
                j["iterCreateChannel"] = o.iterCreateChannel;
                // The combined interval goes back under the key of the flag it came from.
                j[o.command == Command::get ? "iterCreateGet" : "iterCreatePut"] =
                    o.iterCreateOperation;
                j["delay"] = o.delay;
                if (o.command == Command::put) j["size"] = o.size;
            }
            break;
    }
    return j;
}

}  // namespace quarn::perf
