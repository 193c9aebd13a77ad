// sorvend-churn: a soak of the "tcp" provider's set-up and tear-down paths. It builds and tears
// down a channel and an operation (or only the operation, on one channel kept for the run)
// many thousands of times against a running server, and watches its own resident memory, open
// descriptors and threads, and the server's when given its pid, for growth that a healthy
// tear-down would not leave behind.
//
// Everything goes through the public channel API, the way a client program would use it. Each
// cycle gets fresh requester objects, so that anything the library keeps after a destroy shows
// up as objects still alive (counted beside the process figures), not only as memory.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"
#include "quarn/tessil/tcp.h"

namespace {

using quarn::lumet::BitSet;
using quarn::lumet::BitSetPtr;
using quarn::lumet::CreateRequest;
using quarn::lumet::Event;
using quarn::lumet::int64;
using quarn::lumet::MessageType;
using quarn::lumet::PVLongArray;
using quarn::lumet::PVLongArrayPtr;
using quarn::lumet::PVStructurePtr;
using quarn::lumet::shared_vector;
using quarn::lumet::Status;
using quarn::lumet::StructureConstPtr;
using namespace quarn::tessil;

using Clock = std::chrono::steady_clock;

const int exitDone = 0;
const int exitFailed = 1;
const int exitBadArguments = 2;

struct Options {
    std::string address;
    std::string channel = "arrayPerformance";
    std::string kind = "get";
    std::string recreate = "channel";
    bool channelFirst = false;
    long cycles = 100000;
    long sampleEvery = 1000;
    std::size_t putSize = 10;
    double timeout = 10;
    double maxSeconds = 600;
    long serverPid = 0;
    std::string json;
};

void line(const std::string& text) { std::cout << "# sorvend-churn " + text + '\n' << std::flush; }

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Any way a cycle cannot complete; what() says what was awaited or refused.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- process figures

struct ProcessFigures {
    long rssKb = -1;
    long fds = -1;
    long threads = -1;
};

// VmRSS and Threads from /proc/<who>/status, and the entries of /proc/<who>/fd. For "self"
// the descriptor that lists the directory is not counted. Throws Failure when the process is
// gone or unreadable.
ProcessFigures readFigures(const std::string& who) {
    ProcessFigures figures;
    const std::string base = "/proc/" + who;
    std::ifstream status(base + "/status");
    if (!status) throw Failure("cannot read " + base + "/status (process gone?)");
    std::string text;
    while (std::getline(status, text)) {
        std::istringstream fields(text);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:") figures.rssKb = value;
        if (key == "Threads:") figures.threads = value;
    }
    DIR* dir = opendir((base + "/fd").c_str());
    if (!dir) throw Failure("cannot list " + base + "/fd");
    long count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    figures.fds = who == "self" ? count - 1 : count;
    if (figures.rssKb < 0 || figures.threads < 0)
        throw Failure(base + "/status has no VmRSS or Threads line");
    return figures;
}

// ---- requesters

// Requester objects of this program alive now. Every cycle makes new ones and the library
// drops its references when a channel or operation is destroyed, so this stays flat unless
// something keeps destroyed objects.
std::atomic<long> requestersAlive{0};

struct Counted {
    Counted() { ++requestersAlive; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --requestersAlive; }
};

// The base of every requester here: a name and messages to standard error.
class Named : public virtual quarn::lumet::Requester, private Counted {
public:
    std::string getRequesterName() override { return "sorvend-churn"; }
    void message(const std::string& text, MessageType type) override {
        std::cerr << "sorvend-churn message (" << quarn::lumet::getMessageTypeName(type) << ") "
                  << text << '\n';
    }
};

// Each callback stores what it delivers, then signals; the main thread reads only after its
// wait on that event has returned.
class ChannelWaiter : public Named, public ChannelRequester {
public:
    void channelCreated(const Status& s, const ChannelPtr&) override {
        status = s;
        created.signal();
    }
    void channelStateChange(const ChannelPtr&, Channel::ConnectionState state) override {
        if (state != Channel::CONNECTED) ++dropped;
    }
    Event created;
    Status status;
    std::atomic<long> dropped{0};  // state changes away from CONNECTED
};

class GetWaiter : public Named, public ChannelGetRequester {
public:
    void channelGetConnect(const Status& s, const ChannelGetPtr&, const StructureConstPtr&) override {
        connectStatus = s;
        connected.signal();
    }
    void getDone(const Status& s, const ChannelGetPtr&, const PVStructurePtr& pv, const BitSetPtr&) override {
        doneStatus = s;
        value = pv ? pv->getSubField<PVLongArray>("value") : PVLongArrayPtr();
        done.signal();
    }
    Event connected, done;
    Status connectStatus, doneStatus;
    PVLongArrayPtr value;
};

class PutWaiter : public Named, public ChannelPutRequester {
public:
    void channelPutConnect(const Status& s, const ChannelPutPtr&, const StructureConstPtr& st) override {
        connectStatus = s;
        structure = st;
        connected.signal();
    }
    void putDone(const Status& s, const ChannelPutPtr&) override {
        doneStatus = s;
        done.signal();
    }
    void getDone(const Status&, const ChannelPutPtr&, const PVStructurePtr&, const BitSetPtr&) override {}
    Event connected, done;
    Status connectStatus, doneStatus;
    StructureConstPtr structure;
};

class MonitorWaiter : public Named, public MonitorRequester {
public:
    void monitorConnect(const Status& s, const MonitorPtr&, const StructureConstPtr&) override {
        connectStatus = s;
        connected.signal();
    }
    void monitorEvent(const MonitorPtr&) override { update.signal(); }
    void unlisten(const MonitorPtr&) override {
        unlistened = true;
        update.signal();
    }
    Event connected, update;
    Status connectStatus;
    std::atomic<bool> unlistened{false};
};

// ---- what the cycles did not let go of

// Weak references to the most recently destroyed channels (or operations). The newest few
// may still be on their way out (work posted to the library's thread holds them for a
// moment); of the others, every one still alive is kept by someone, and a leak of the object
// shows here as a count near the window's size.
class Afterlife {
public:
    static constexpr std::size_t window = 256;
    static constexpr std::size_t settling = 8;

    void add(std::weak_ptr<void> object) { slots[added++ % window] = std::move(object); }
    // Alive among the destroyed ones older than the newest `settling`.
    long alive() const {
        long count = 0;
        for (std::size_t age = settling; age < window && age < added; ++age)
            if (!slots[(added - 1 - age) % window].expired()) ++count;
        return count;
    }

private:
    std::array<std::weak_ptr<void>, window> slots;
    std::size_t added = 0;
};

// ---- the cycles

void await(Event& event, double timeout, const std::string& what) {
    if (!event.wait(timeout))
        throw Failure("no " + what + " within " + fixed(timeout, 1) + " s");
}

void check(const Status& status, const std::string& what) {
    if (!status.isOK()) throw Failure(what + " failed: " + status.getMessage());
}

// Destroys a channel or an operation on every way out of a cycle, and notes it among the
// destroyed ones.
template <typename T>
class DestroyOnExit {
public:
    DestroyOnExit(std::shared_ptr<T> object, Afterlife& afterlife)
        : object(std::move(object)), afterlife(afterlife) {}
    DestroyOnExit(const DestroyOnExit&) = delete;
    DestroyOnExit& operator=(const DestroyOnExit&) = delete;
    ~DestroyOnExit() { now(); }
    // The object outlives this scope after all: hands it over undestroyed.
    std::shared_ptr<T> dismiss() { return std::move(object); }
    // Destroys it now instead of at the end of the scope.
    void now() {
        if (!object) return;
        object->destroy();
        afterlife.add(object);
        object.reset();
    }

private:
    std::shared_ptr<T> object;
    Afterlife& afterlife;
};

class Churn {
public:
    explicit Churn(const Options& o) : o(o) {
        provider = getChannelProviderRegistry()->getProvider("tcp");
        if (!provider) throw Failure("provider tcp not found");
        getRequest = request("value,timeStamp,alarm");
        putRequest = request("value");
        monitorRequest = request("record[queueSize=2]field(value,timeStamp,alarm)");
    }

    // The channel kept for the whole run with --recreate operation.
    void openLasting() {
        lastingRequester = std::make_shared<ChannelWaiter>();
        lasting = openChannel(lastingRequester);
    }
    void closeLasting() {
        if (lasting) lasting->destroy();
        lasting.reset();
    }
    long lastingDrops() const { return lastingRequester ? lastingRequester->dropped.load() : 0; }

    void cycle(long number) {
        if (lasting) {
            DestroyOnExit<Destroyable> end(operate(lasting, number), operations);
            return;
        }
        auto requester = std::make_shared<ChannelWaiter>();
        ChannelPtr channel = openChannel(requester);
        DestroyOnExit<Channel> channelEnd(channel, channels);
        DestroyOnExit<Destroyable> operationEnd(operate(channel, number), operations);
        // Destroying the channel first leaves the operation to be destroyed on a channel that
        // is already gone, the order a client that simply drops its channel ends up in.
        if (o.channelFirst) channelEnd.now();
        operationEnd.now();
    }

    long channelsKept() const { return channels.alive(); }
    long operationsKept() const { return operations.alive(); }

private:
    static PVStructurePtr request(const std::string& text) {
        auto parser = CreateRequest::create();
        PVStructurePtr pv = parser->createRequest(text);
        if (!pv) throw Failure("request \"" + text + "\": " + parser->getMessage());
        return pv;
    }

    ChannelPtr openChannel(const std::shared_ptr<ChannelWaiter>& requester) {
        ChannelPtr channel = provider->createChannel(o.channel, requester);
        DestroyOnExit<Channel> onFailure(channel, channels);
        await(requester->created, o.timeout, "channelCreated for " + o.channel);
        check(requester->status, "channel " + o.channel);
        if (!channel->isConnected()) throw Failure("channel " + o.channel + " created but not connected");
        return onFailure.dismiss();
    }

    // Runs one operation; returns it used and not yet destroyed (on a failure it is destroyed
    // before the exception leaves).
    std::shared_ptr<Destroyable> operate(const ChannelPtr& channel, long number) {
        if (o.kind == "get") return get(channel);
        if (o.kind == "put") return put(channel, number);
        return monitor(channel);
    }

    std::shared_ptr<Destroyable> get(const ChannelPtr& channel) {
        auto requester = std::make_shared<GetWaiter>();
        ChannelGetPtr op = channel->createChannelGet(requester, getRequest);
        DestroyOnExit<ChannelGet> end(op, operations);
        await(requester->connected, o.timeout, "channelGetConnect");
        check(requester->connectStatus, "channel get creation");
        op->get();
        await(requester->done, o.timeout, "getDone");
        check(requester->doneStatus, "get");
        if (!requester->value) throw Failure("get delivered no int64 array field value");
        return end.dismiss();
    }

    std::shared_ptr<Destroyable> put(const ChannelPtr& channel, long number) {
        auto requester = std::make_shared<PutWaiter>();
        ChannelPutPtr op = channel->createChannelPut(requester, putRequest);
        DestroyOnExit<ChannelPut> end(op, operations);
        await(requester->connected, o.timeout, "channelPutConnect");
        check(requester->connectStatus, "channel put creation");
        PVStructurePtr pv = quarn::lumet::getLumetCreate()->createPVStructure(requester->structure);
        PVLongArrayPtr value = pv->getSubField<PVLongArray>("value");
        if (!value) throw Failure("the put structure has no int64 array field value");
        shared_vector<int64> data(o.putSize, static_cast<int64>(number));
        value->replace(quarn::lumet::freeze(data));
        auto bits = std::make_shared<BitSet>(pv->getNumberFields());
        bits->set(value->getFieldOffset());
        op->put(pv, bits);
        await(requester->done, o.timeout, "putDone");
        check(requester->doneStatus, "put");
        return end.dismiss();
    }

    std::shared_ptr<Destroyable> monitor(const ChannelPtr& channel) {
        auto requester = std::make_shared<MonitorWaiter>();
        MonitorPtr op = channel->createMonitor(requester, monitorRequest);
        DestroyOnExit<Monitor> end(op, operations);
        await(requester->connected, o.timeout, "monitorConnect");
        check(requester->connectStatus, "monitor creation");
        check(op->start(), "monitor start");
        // A monitorEvent may find the queue already drained by an earlier poll; wait again
        // until an element comes, within one deadline.
        const auto deadline = Clock::now() + std::chrono::duration<double>(o.timeout);
        bool got = false;
        while (!got) {
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0 || !requester->update.wait(left))
                throw Failure("no monitor update within " + fixed(o.timeout, 1) + " s");
            if (requester->unlistened) throw Failure("monitor unlistened (record gone)");
            // Everything queued now, at most a few queues' worth.
            for (int i = 0; i < 16; ++i) {
                MonitorElementPtr element = op->poll();
                if (!element) break;
                const bool valid = element->pvStructurePtr != nullptr;
                op->release(element);
                if (!valid) throw Failure("monitor element without a structure");
                got = true;
            }
        }
        check(op->stop(), "monitor stop");
        return end.dismiss();
    }

    const Options& o;
    ChannelProviderPtr provider;
    PVStructurePtr getRequest, putRequest, monitorRequest;
    std::shared_ptr<ChannelWaiter> lastingRequester;
    ChannelPtr lasting;
    Afterlife channels, operations;
};

}  // namespace

namespace {

// ---- samples and the summary

struct Sample {
    long cycle = 0;
    double elapsed = 0;
    ProcessFigures client, server;
    long requesters = 0;
    long channelsKept = 0;
    long operationsKept = 0;
};

struct Measure {
    std::string name;
    std::function<long(const Sample&)> value;
    bool memory;  // kB: also given as bytes per cycle
};

std::vector<Measure> measures(bool withServer) {
    std::vector<Measure> list{
        {"client_rss_kB", [](const Sample& s) { return s.client.rssKb; }, true},
        {"client_fds", [](const Sample& s) { return s.client.fds; }, false},
        {"client_threads", [](const Sample& s) { return s.client.threads; }, false},
    };
    if (withServer) {
        list.push_back({"server_rss_kB", [](const Sample& s) { return s.server.rssKb; }, true});
        list.push_back({"server_fds", [](const Sample& s) { return s.server.fds; }, false});
        list.push_back({"server_threads", [](const Sample& s) { return s.server.threads; }, false});
    }
    list.push_back({"requesters_alive", [](const Sample& s) { return s.requesters; }, false});
    list.push_back({"channels_kept", [](const Sample& s) { return s.channelsKept; }, false});
    list.push_back({"operations_kept", [](const Sample& s) { return s.operationsKept; }, false});
    return list;
}

std::string describe(const Sample& s, bool withServer) {
    std::ostringstream text;
    text << "sample cycle=" << s.cycle << " elapsed_s=" << fixed(s.elapsed, 2)
         << " client_rss_kB=" << s.client.rssKb << " client_fds=" << s.client.fds
         << " client_threads=" << s.client.threads;
    if (withServer)
        text << " server_rss_kB=" << s.server.rssKb << " server_fds=" << s.server.fds
             << " server_threads=" << s.server.threads;
    text << " requesters_alive=" << s.requesters << " channels_kept=" << s.channelsKept
         << " operations_kept=" << s.operationsKept;
    return text.str();
}

nlohmann::json toJson(const Sample& s, bool withServer) {
    nlohmann::json j{{"cycle", s.cycle},
                     {"elapsedSeconds", s.elapsed},
                     {"client", {{"rssKb", s.client.rssKb}, {"fds", s.client.fds}, {"threads", s.client.threads}}},
                     {"requestersAlive", s.requesters},
                     {"channelsKept", s.channelsKept},
                     {"operationsKept", s.operationsKept}};
    if (withServer)
        j["server"] = {{"rssKb", s.server.rssKb}, {"fds", s.server.fds}, {"threads", s.server.threads}};
    return j;
}

const CLI::Validator addressList(
    [](std::string& text) {
        try {
            if (parseAddressList(text).empty()) return std::string("no address given");
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string();
    },
    "HOST:PORT", "addressList");

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Soak of the tcp provider's set-up and tear-down: re-creates a channel (or only an "
                 "operation on one channel) --cycles times against a running server, and samples "
                 "resident memory, open descriptors and threads of this process (and of the server "
                 "with --server-pid) to show whether they grow. Sample and summary lines begin with "
                 "\"# sorvend-churn \"; the summary compares the sample at 10% of the cycles "
                 "(after warm-up) with the last one.",
                 "sorvend-churn"};
    app.footer("Exit status: 0 every cycle done, 1 a cycle failed or timed out, the server could "
               "not be read, or --max-seconds ran out first, 2 bad arguments.");
    app.add_option("--address", o.address,
                   "server of the tcp provider (default: QUARN_TCP_ADDRESS, else 127.0.0.1:7311)")
        ->check(addressList);
    app.add_option("--channel", o.channel, "channel (record name)")->capture_default_str();
    app.add_option("--kind", o.kind,
                   "operation of each cycle: get (one get), put (one put of --put-size elements) "
                   "or monitor (start, first update, poll and release, stop)")
        ->check(CLI::IsMember({"get", "put", "monitor"}))
        ->capture_default_str();
    app.add_option("--recreate", o.recreate,
                   "what each cycle creates and destroys: channel (a channel and its operation) "
                   "or operation (the operation, on one channel kept for the run)")
        ->check(CLI::IsMember({"channel", "operation"}))
        ->capture_default_str();
    app.add_flag("--channel-first", o.channelFirst,
                 "with --recreate channel: destroy the channel before its operation (default: "
                 "the operation first)");
    app.add_option("--cycles", o.cycles, "re-creations to run")
        ->check(CLI::Range(1L, 1000000000L))
        ->capture_default_str();
    app.add_option("--sample-every", o.sampleEvery,
                   "cycles between samples (also sampled at the start, at 10% of the cycles and "
                   "at the end)")
        ->check(CLI::Range(1L, 1000000000L))
        ->capture_default_str();
    app.add_option("--put-size", o.putSize, "elements of each put (--kind put)")
        ->check(CLI::Range(std::size_t(0), std::size_t(100000000)))
        ->capture_default_str();
    app.add_option("--timeout", o.timeout, "seconds each wait for a callback may take")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-seconds", o.maxSeconds, "seconds the cycles may take in all")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--server-pid", o.serverPid, "also sample this process (the server)")
        ->check(CLI::Range(1L, 4194304L));
    app.add_option("--json", o.json, "also write the samples and the summary as JSON to this file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exitBadArguments;
    }
    signal(SIGPIPE, SIG_IGN);

    std::ofstream json;
    if (!o.json.empty()) {
        json.open(o.json, std::ios::out | std::ios::trunc);
        if (!json) {
            std::cerr << "sorvend-churn: --json: cannot write " << o.json << '\n';
            return exitBadArguments;
        }
    }
    const bool withServer = o.serverPid > 0;
    const std::string serverWho = std::to_string(o.serverPid);
    const long warmupCycle = std::max(1L, o.cycles / 10);

    {
        std::ostringstream text;
        text << "start kind=" << o.kind << " recreate=" << o.recreate << " cycles=" << o.cycles
             << " sample-every=" << o.sampleEvery << " channel=" << o.channel
             << " address=" << (o.address.empty() ? "(default)" : o.address);
        if (o.recreate == "channel")
            text << " destroy=" << (o.channelFirst ? "channel-first" : "operation-first");
        if (o.kind == "put") text << " put-size=" << o.putSize;
        if (withServer) text << " server-pid=" << o.serverPid;
        text << " warmup-cycle=" << warmupCycle;
        line(text.str());
    }

    // Room for every sample up front, so that the program's own bookkeeping does not grow the
    // heap it measures.
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(std::min(o.cycles / o.sampleEvery + 4, 1000000L)));
    std::string failure;
    long done = 0;
    const auto begin = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
    std::unique_ptr<Churn> churn;
    auto takeSample = [&] {
        if (!samples.empty() && samples.back().cycle == done) return;
        Sample s;
        s.cycle = done;
        s.elapsed = elapsed();
        s.client = readFigures("self");
        if (withServer) s.server = readFigures(serverWho);
        s.requesters = requestersAlive.load();
        s.channelsKept = churn ? churn->channelsKept() : 0;
        s.operationsKept = churn ? churn->operationsKept() : 0;
        samples.push_back(s);
        line(describe(s, withServer));
    };

    try {
        if (!o.address.empty()) {
            TcpClientConfig config = getTcpClientConfig();
            config.servers = parseAddressList(o.address);
            setTcpClientConfig(config);
        }
        churn = std::make_unique<Churn>(o);
        if (o.recreate == "operation") churn->openLasting();
        takeSample();
        while (done < o.cycles) {
            try {
                churn->cycle(done + 1);
            } catch (const std::exception& error) {
                throw Failure("cycle " + std::to_string(done + 1) + ": " + error.what());
            }
            ++done;
            if (done % o.sampleEvery == 0 || done == warmupCycle || done == o.cycles) takeSample();
            if (done < o.cycles && elapsed() > o.maxSeconds)
                throw Failure("--max-seconds " + fixed(o.maxSeconds, 0) + " ran out after " +
                              std::to_string(done) + " of " + std::to_string(o.cycles) + " cycles");
        }
        if (churn->lastingDrops() > 0)
            throw Failure("the lasting channel lost its connection " +
                          std::to_string(churn->lastingDrops()) + " times");
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (churn) churn->closeLasting();
    const double seconds = elapsed();
    try {
        takeSample();
    } catch (const std::exception& error) {
        if (failure.empty()) failure = error.what();
    }

    // Growth from the sample after warm-up to the last one.
    const Sample* warm = nullptr;
    for (const Sample& s : samples)
        if (s.cycle == warmupCycle) warm = &s;
    const Sample* last = samples.empty() ? nullptr : &samples.back();
    nlohmann::json summary = nlohmann::json::object();
    for (const Measure& m : measures(withServer)) {
        nlohmann::json entry;
        std::ostringstream text;
        text << "summary " << m.name;
        if (!warm || !last || last->cycle <= warm->cycle) {
            text << " warmup=none (the warm-up cycle was not reached)";
            entry = nullptr;
        } else {
            const long before = m.value(*warm), after = m.value(*last);
            const long delta = after - before;
            text << " warmup=" << before << " end=" << after << " delta=" << delta;
            entry = {{"warmup", before}, {"end", after}, {"delta", delta}};
            if (before > 0) {
                const double growth = 100.0 * static_cast<double>(delta) / static_cast<double>(before);
                text << " growth_pct=" << fixed(growth, 2);
                entry["growthPercent"] = growth;
            }
            if (m.memory) {
                const double perCycle = 1024.0 * static_cast<double>(delta) /
                                        static_cast<double>(last->cycle - warm->cycle);
                text << " per_cycle_B=" << fixed(perCycle, 1);
                entry["bytesPerCycle"] = perCycle;
            }
        }
        summary[m.name] = entry;
        line(text.str());
    }
    const int status = failure.empty() ? exitDone : exitFailed;
    if (failure.empty())
        line("done cycles=" + std::to_string(done) + " elapsed_s=" + fixed(seconds, 2) +
             " cycles_per_s=" + fixed(seconds > 0 ? static_cast<double>(done) / seconds : 0.0, 0));
    else
        line("failed after " + std::to_string(done) + " cycles, " + fixed(seconds, 2) + " s: " + failure);

    if (json.is_open()) {
        nlohmann::json report;
        report["program"] = "sorvend-churn";
        report["config"] = {{"kind", o.kind},        {"recreate", o.recreate},
                            {"channelFirst", o.channelFirst},
                            {"cycles", o.cycles},    {"sampleEvery", o.sampleEvery},
                            {"channel", o.channel},  {"address", o.address},
                            {"putSize", o.putSize},  {"timeout", o.timeout},
                            {"maxSeconds", o.maxSeconds},
                            {"serverPid", withServer ? nlohmann::json(o.serverPid) : nlohmann::json(nullptr)},
                            {"warmupCycle", warmupCycle}};
        report["samples"] = nlohmann::json::array();
        for (const Sample& s : samples) report["samples"].push_back(toJson(s, withServer));
        report["summary"] = summary;
        report["run"] = {{"cyclesDone", done},
                         {"elapsedSeconds", seconds},
                         {"completed", failure.empty()},
                         {"failure", failure.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure)},
                         {"exitStatus", status}};
        json << report.dump(2) << '\n';
        json.close();
        if (!json) {
            std::cerr << "sorvend-churn: --json: writing " << o.json << " failed\n";
            return exitFailed;
        }
    }
    return status;
}
