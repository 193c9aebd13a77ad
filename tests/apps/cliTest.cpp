// The driver's command line: defaults per subcommand, flags landing in the right settings,
// and bad arguments refused with a message that names them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "quarn/tessil/channelServer.h"

namespace quarn::perf {
namespace {

// What one run of the parser left behind. The text of both streams is copied out, so a test can
// look at it after the streams themselves are gone.
struct Parsed {
    ParseResult result;
    std::string out;
    std::string err;
};

// Builds an argument vector as main would get it and runs the parser on it. The program name goes
// in front, so callers list only what follows it, and the vector is taken by value so that this
// insertion stays local. No null pointer ends the array: the count passed along is its only bound.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "sorvend-perf");
    std::ostringstream out, err;
    Parsed parsed;
    parsed.result = parseCommandLine(static_cast<int>(args.size()), args.data(), out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// Pins what a subcommand given without flags runs with. Options are asserted before they are
// dereferenced, because a refused command line leaves them empty and the test has to stop there.
TEST(SorvendPerfCli, DefaultsOfEachSubcommand) {
    const Parsed all = parse({"all"});
    ASSERT_TRUE(all.result.options);
    EXPECT_EQ(all.result.options->command, Command::all);
    EXPECT_EQ(all.result.options->provider, "local");
    EXPECT_EQ(all.result.options->size, 1000000u);
    // The duration is optional in itself: present for a run that ends on its own, absent for one
    // that goes on until stopped. It therefore needs its own check before it is read.
    ASSERT_TRUE(all.result.options->seconds);
    EXPECT_EQ(*all.result.options->seconds, 10);

    const Parsed record = parse({"record"});
    ASSERT_TRUE(record.result.options);
    const Options& r = *record.result.options;
    EXPECT_EQ(r.name, "arrayPerformance");
    EXPECT_FALSE(r.seconds);  // until a signal
    EXPECT_FALSE(r.serve);
    EXPECT_EQ(r.port, 7311);
    EXPECT_EQ(r.bindAddress, "127.0.0.1");
    EXPECT_EQ(r.queueSize, 2);
    // Compared with the server's own default instead of a number, so that changing one without the
    // other fails here.
    EXPECT_EQ(static_cast<std::size_t>(r.ioThreads), tessil::ChannelServerConfig().ioThreads);

    // The three clients share these defaults. Their channel equals the default record name checked
    // above, so a client started without flags asks for the record that a plain "record" command
    // names.
    for (const char* client : {"monitor", "get", "put"}) {
        SCOPED_TRACE(client);
        const Parsed c = parse({client});
        ASSERT_TRUE(c.result.options);
        EXPECT_EQ(c.result.options->provider, "tcp");
        EXPECT_EQ(c.result.options->channel, "arrayPerformance");
        EXPECT_TRUE(c.result.options->addresses.empty());
        EXPECT_FALSE(c.result.options->seconds);
    }
}

// Provider and channel are given values other than the defaults checked above, so a flag that is
// parsed but dropped fails the comparison.
TEST(SorvendPerfCli, FlagsReachTheirSettings) {
    const Parsed put = parse({"put", "--provider", "local", "--address", "10.0.0.1:5,h:6",
                              "--channel", "target", "--size", "42", "--iter-create-channel", "3",
                              "--iter-create-put", "4", "--delay", "0.5", "--seconds", "1.5"});
    ASSERT_TRUE(put.result.options) << put.err;
    const Options& p = *put.result.options;
    EXPECT_EQ(p.command, Command::put);
    EXPECT_EQ(p.provider, "local");
    // One --address value carries a comma-separated list, which is split into entries in the order
    // given.
    EXPECT_EQ(p.addresses, (std::vector<std::string>{"10.0.0.1:5", "h:6"}));
    EXPECT_EQ(p.channel, "target");
    EXPECT_EQ(p.size, 42u);
    EXPECT_EQ(p.iterCreateChannel, 3);
    // Under "put" the flag --iter-create-put fills the general iterCreateOperation. The "all"
    // command, which runs with both get and put settings, keeps them in separate fields instead.
    EXPECT_EQ(p.iterCreateOperation, 4);
    EXPECT_DOUBLE_EQ(p.delay, 0.5);
    ASSERT_TRUE(p.seconds);
    EXPECT_DOUBLE_EQ(*p.seconds, 1.5);

    const Parsed record =
        parse({"record", "--serve", "--port", "0", "--monitors", "2", "--trace-level", "1",
               "--allow-put", "--bind", "0.0.0.0", "--limit", "maxSendQueueBytes=64M", "--limit",
               "frameTimeout=2.5", "--io-threads", "8"});
    ASSERT_TRUE(record.result.options) << record.err;
    EXPECT_TRUE(record.result.options->serve);
    EXPECT_TRUE(record.result.options->allowPut);
    // Port 0 has to pass the range check and must not be mistaken for an absent flag, which would
    // give 7311. The description below shows it as 0 too.
    EXPECT_EQ(record.result.options->port, 0);
    EXPECT_EQ(record.result.options->monitors, 2);
    EXPECT_EQ(record.result.options->bindAddress, "0.0.0.0");
    EXPECT_NE(describe(*record.result.options).find("port=0"), std::string::npos);
    EXPECT_EQ(toJson(*record.result.options)["monitors"], 2);
    // A repeated --limit adds to the list instead of replacing the earlier one. The entries stay
    // as typed: 64M is checked by the parser but not expanded here.
    EXPECT_EQ(record.result.options->serverLimits,
              (std::vector<std::string>{"maxSendQueueBytes=64M", "frameTimeout=2.5"}));
    // In the JSON a limit is split into name and value, and the value stays text ("2.5"), while
    // ioThreads below is a number.
    EXPECT_EQ(toJson(*record.result.options)["limits"]["frameTimeout"], "2.5");
    EXPECT_EQ(record.result.options->ioThreads, 8);
    EXPECT_NE(describe(*record.result.options).find("io-threads=8"), std::string::npos);
    EXPECT_EQ(toJson(*record.result.options)["ioThreads"], 8);
}

// A refused command line has three marks: no options, exit code 2, and an error text that contains
// the fragment listed with the case. Only the fragment is compared, so the rest of the wording may
// change.
TEST(SorvendPerfCli, BadArgumentsExitTwoNamingTheProblem) {
    struct Case {
        std::vector<const char*> args;
        const char* named;  // must appear in the message
    };
    // The fragment is the flag, the offending value or the rule that was broken. The first case
    // has no arguments, so the parser sees the program name alone. Some cases probe a range from
    // both ends: --io-threads refuses 0 and 65, while 8 is accepted above. Others break a rule
    // between flags: for "latency", --address calls for --provider tcp, and --channel calls for
    // --address.
    const Case cases[] = {
        {{}, "subcommand"},
        {{"nosuch"}, "nosuch"},
        {{"all", "--bogus"}, "--bogus"},
        {{"all", "--size", "-5"}, "negative"},
        {{"all", "--size", "lots"}, "--size"},
        {{"all", "--provider", "udp"}, "udp"},
        {{"all", "--seconds", "0"}, "--seconds"},
        {{"record", "--port", "70000"}, "--port"},
        {{"get", "--delay", "-1"}, "--delay"},
        {{"monitor", "--address", "nohostport"}, "nohostport"},
        {{"put", "--iter-create-put", "x"}, "--iter-create-put"},
        {{"record", "--serve", "--limit", "maxConnections"}, "NAME=VALUE"},
        {{"record", "--serve", "--limit", "maxSockets=3"}, "maxSockets"},
        {{"record", "--serve", "--limit", "maxSendQueueBytes=12X"}, "byte count"},
        {{"record", "--serve", "--limit", "frameTimeout=0"}, "positive"},
        {{"record", "--serve", "--io-threads", "0"}, "--io-threads"},
        {{"record", "--serve", "--io-threads", "65"}, "--io-threads"},
        {{"all", "--queue-size", "0"}, "at least 1"},
        {{"all", "--iter-create-get", "-2"}, "negative"},
        {{"all", "--iter-create-put", "often"}, "--iter-create-put"},
        {{"latency", "--rate", "0"}, "greater than 0"},
        {{"latency", "--rate", "fast"}, "--rate"},
        {{"latency", "--size", "0"}, "at least 1"},
        {{"latency", "--provider", "udp"}, "udp"},
        {{"latency", "--address", "127.0.0.1:7311"}, "--provider tcp"},
        {{"latency", "--provider", "tcp", "--channel", "x"}, "--address"},
        {{"latency", "--seconds", "-1"}, "--seconds"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        // Attaches the actual message to any failure below, which also tells which case of the
        // table it was.
        SCOPED_TRACE(p.err);
        EXPECT_FALSE(p.result.options);
        EXPECT_EQ(p.result.exitCode, 2);
        EXPECT_NE(p.err.find(c.named), std::string::npos);
    }
}

// The same flag can land in different fields depending on the subcommand, so "all", "get" and
// "latency" are parsed side by side here.
TEST(SorvendPerfCli, AllTakesTheClientsChurnFlagsAndLatencyItsOwn) {
    const Parsed all = parse({"all", "--iter-create-channel", "7", "--iter-create-get", "3",
                              "--iter-create-put", "5", "--queue-size", "4"});
    ASSERT_TRUE(all.result.options) << all.err;
    const Options& a = *all.result.options;
    EXPECT_EQ(a.iterCreateChannel, 7);
    EXPECT_EQ(a.iterCreateGet, 3);
    EXPECT_EQ(a.iterCreatePut, 5);
    EXPECT_EQ(a.queueSize, 4);
    // Matched as one fragment, which fixes the order of these four settings as well as their
    // values.
    EXPECT_NE(describe(a).find("queue-size=4 iter-create-channel=7 iter-create-get=3 "
                               "iter-create-put=5"),
              std::string::npos)
        << describe(a);
    EXPECT_EQ(toJson(a)["iterCreatePut"], 5);

    const Parsed get = parse({"get", "--iter-create-get", "9"});
    ASSERT_TRUE(get.result.options);
    // For a single client the count goes to iterCreateOperation, not to iterCreateGet as under
    // "all".
    EXPECT_EQ(get.result.options->iterCreateOperation, 9);

    const Parsed latency = parse({"latency"});
    ASSERT_TRUE(latency.result.options) << latency.err;
    const Options& l = *latency.result.options;
    EXPECT_EQ(l.command, Command::latency);
    EXPECT_EQ(l.provider, "local");
    EXPECT_EQ(l.size, 1000u);
    EXPECT_EQ(l.rate, 1000);
    ASSERT_TRUE(l.seconds);
    EXPECT_EQ(*l.seconds, 5);
    EXPECT_TRUE(l.addresses.empty());
    // The whole text is compared, so settings without meaning for the local provider, such as
    // channel and addresses, must not show up in it.
    EXPECT_EQ(describe(l), "command=latency provider=local size=1000 rate=1000 seconds=5");

    const Parsed remote =
        parse({"latency", "--provider", "tcp", "--address", "10.1.2.3:7311", "--channel", "other",
               "--size", "10", "--rate", "250.5", "--seconds", "2", "--json", "x.json"});
    ASSERT_TRUE(remote.result.options) << remote.err;
    const Options& r = *remote.result.options;
    EXPECT_EQ(r.addresses, std::vector<std::string>{"10.1.2.3:7311"});
    EXPECT_EQ(r.channel, "other");
    EXPECT_EQ(r.size, 10u);
    EXPECT_DOUBLE_EQ(r.rate, 250.5);
    EXPECT_EQ(r.jsonFile, "x.json");
    EXPECT_EQ(toJson(r)["channel"], "other");
    // The fraction shows that the rate is not cut to an integer on its way to the JSON. 250.5 has
    // an exact binary form, so plain equality holds.
    EXPECT_EQ(toJson(r)["rate"], 250.5);
}

// Help also yields no options, but with exit code 0 and its text on the output stream. A caller
// that finds no options must therefore go by the exit code to tell help from a refusal, which
// gives 2.
TEST(SorvendPerfCli, HelpShowsDefaultsAndExitsZero) {
    const Parsed top = parse({"--help"});
    EXPECT_FALSE(top.result.options);
    EXPECT_EQ(top.result.exitCode, 0);
    for (const char* sub : {"all", "record", "monitor", "get", "put", "latency"})
        EXPECT_NE(top.out.find(sub), std::string::npos) << sub;

    // Help asked for after a subcommand describes that subcommand's own flags, so it is checked
    // apart from the top level, which lists the subcommands.
    const Parsed record = parse({"record", "--help"});
    EXPECT_EQ(record.result.exitCode, 0);
    EXPECT_NE(record.out.find("--serve"), std::string::npos);
    EXPECT_NE(record.out.find("7311"), std::string::npos);  // a default shown

    const Parsed all = parse({"all", "--help"});
    EXPECT_EQ(all.result.exitCode, 0);
    for (const char* flag :
         {"--iter-create-channel", "--iter-create-get", "--iter-create-put", "--queue-size"})
        EXPECT_NE(all.out.find(flag), std::string::npos) << flag;

    const Parsed latency = parse({"latency", "--help"});
    EXPECT_EQ(latency.result.exitCode, 0);
    // Besides the flags, the help has to mention the need for synchronised clocks. 1000 is the
    // default of both size and rate.
    for (const char* text : {"--provider", "--address", "--channel", "--size", "--rate",
                             "--seconds", "--json", "synchronised clocks", "1000"})
        EXPECT_NE(latency.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn::perf
