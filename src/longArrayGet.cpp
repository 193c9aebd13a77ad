#include "quarn/sorvendExample/longArrayGet.h"

#include <atomic>
#include <iostream>
#include <sstream>

#include "failureLines.h"
#include "longArrayGetDetail.h"
#include "quarn/lumet/lumet.h"
#include "quarn/os/thread.h"
#include "quarn/tessil/channel.h"
#include "rateReport.h"

namespace quarn::sorvend {

using lumet::BitSetPtr;
using lumet::CreateRequest;
using lumet::CreateRequestPtr;
using lumet::Event;
using lumet::FieldConstPtr;
using lumet::int64;
using lumet::Lock;
using lumet::MessageType;
using lumet::Mutex;
using lumet::PVFieldPtr;
using lumet::PVLongArray;
using lumet::PVLongArrayPtr;
using lumet::PVStructurePtr;
using lumet::ScalarArray;
using lumet::shared_vector;
using lumet::Status;
using lumet::StructureConstPtr;
using lumet::TimeStamp;
using tessil::Channel;
using tessil::ChannelGet;
using tessil::ChannelGetPtr;
using tessil::ChannelGetRequester;
using tessil::ChannelProvider;
using tessil::ChannelProviderPtr;
using tessil::ChannelPtr;
using tessil::ChannelRequester;

// Module-wide items, shared by every class of this module.
static const std::string requesterName("longArrayGet");
// The fields every channel get of this module asks for.
static const std::string request("value,timeStamp,alarm");
// Serialises message lines of this module; held only while one line is written.
static Mutex printMutex;

namespace {

// Writes one whole line in a single write, so that lines from different threads never mix, and
// flushes.
void writeLine(const std::string& line) { std::cout << (line + '\n') << std::flush; }

// The message line: requesterName, " message ", the text. The message type is not printed.
void printMessageLine(const std::string& text) {
    Lock guard(printMutex);
    writeLine(requesterName + " message " + text);
}

}  // namespace

namespace detail {

std::string makeGetReportLine(std::size_t nElements, double seconds) {
    std::ostringstream out;
    out << "get";
    const double elementsPerSec = static_cast<double>(nElements) / seconds;
    writeRate(out, elementsPerSec, "Elements");
    return out.str();
}

std::size_t countCheckedElements(const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) {
    // A get that completed without data, or with a `value` that is not a 64-bit integer array,
    // counts nothing.
    if (!pvStructure || !bitSet) return 0;
    PVLongArrayPtr pvValue = pvStructure->getSubField<PVLongArray>("value");
    if (!pvValue) return 0;
    if (!bitSet->get(pvValue->getFieldOffset())) return 0;
    bitSet->clear();
    const shared_vector<const int64> data = pvValue->view();
    if (!data.empty()) {
        const int64 first = data[0];
        const int64 last = data[data.size() - 1];
        if (first != last) {
            std::ostringstream line;
            line << "error first=" << first << " last=" << last;
            writeLine(line.str());
        }
    }
    return data.size();
}

}  // namespace detail

class LongArrayChannelRequester;
using LongArrayChannelRequesterPtr = std::shared_ptr<LongArrayChannelRequester>;
class LongArrayChannelGetRequester;
using LongArrayChannelGetRequesterPtr = std::shared_ptr<LongArrayChannelGetRequester>;

// The worker of the get client: owns the connection (channel, channel get and their current
// requesters), the loop thread and the loop.
//
// Threads: init and destroy run on the driver's thread, run on the loop thread, the callbacks on
// the channel library's threads (or on the loop thread inside a creating call or get), each
// entering through a requester under that requester's mutex.
//
// Hand-over: a callback stores what it delivers and signals `event`; the waiting thread reads
// after its wait returns. Because a callback may also arrive while nobody waits for it, the
// delivered members are guarded by `memberMutex`, which is held only while a member is stored or
// copied out, never across a call into the channel library or while printing.
class LongArrayChannelGet : public std::enable_shared_from_this<LongArrayChannelGet>,
                            public quarnThreadRunable {
public:
    LongArrayChannelGet(std::string providerName, std::string channelName,
                        int iterBetweenCreateChannel, int iterBetweenCreateChannelGet,
                        double delayTime);
    // Releases the members and deletes the thread object (destroy has joined it).
    virtual ~LongArrayChannelGet();
    // The loop; runs on the thread that init starts.
    virtual void run() override;
    // Stops the loop and releases the connection. Driver's thread only.
    virtual void destroy();
    virtual void channelCreated(const Status& createStatus, const ChannelPtr& created);
    virtual void channelStateChange(const ChannelPtr& changed,
                                    Channel::ConnectionState connectionState);
    virtual void channelGetConnect(const Status& connectStatus, const ChannelGetPtr& connected,
                                   const StructureConstPtr& structure);
    virtual void getDone(const Status& getStatus, const ChannelGetPtr& done,
                         const PVStructurePtr& delivered, const BitSetPtr& changed);

    // Connects, creates the channel get and starts the loop. Driver's thread, once, after a
    // shared pointer owns the worker. On failure everything built so far is torn down again.
    bool init();
    // Prints a message line; any thread.
    void message(const std::string& message, MessageType messageType);

private:
    std::size_t checkResult();
    LongArrayChannelGetPtr getPtrSelf() { return shared_from_this(); }
    // Loop helpers; false when the loop is to end (failure or destroy seen).
    bool recreateChannel();
    bool recreateChannelGet();
    // The creating steps init and the loop share: look the provider up (or build the request),
    // hand a new requester to the creating call, store its result and wait for the answer.
    // False, after printing why, when the provider is not there (or the request text is
    // refused); the answer's status is the caller's to judge.
    bool createChannelAndWait();
    bool createChannelGetAndWait();
    // After a failed init: destroys the requesters, the channel get and the channel.
    void abandonConnection();
    Status currentStatus();
    // True for an OK status; otherwise prints its message as an error and gives false.
    bool reportUnlessOK(const Status& latest);
    ChannelPtr currentChannel();
    ChannelGetPtr currentChannelGet();

    // Constant after construction.
    const std::string providerName;
    const std::string channelName;
    const int iterBetweenCreateChannel;
    const int iterBetweenCreateChannelGet;
    const double delayTime;
    // The loop's message lines for failed gets, at most one a second; the loop's own.
    detail::FailureLines failures{"get"};
    // Set by destroy (driver's thread), read by the loop: atomic.
    std::atomic<bool> isDestroyed{false};
    // Set by the loop as it ends, polled by destroy: atomic.
    std::atomic<bool> runReturned{false};
    const std::string threadName;
    // Guarded by memberMutex: status, getStatus, channel, channelGet, pvStructure, bitSet.
    Status status;
    // The outcome of the latest get, written by getDone.
    Status getStatus;
    Event event;
    // Created by init (driver's thread); joined by destroy; deleted with the worker.
    std::unique_ptr<quarnThread> thread;
    ChannelPtr channel;
    ChannelGetPtr channelGet;
    PVStructurePtr pvStructure;
    BitSetPtr bitSet;
    // Written by init before the loop starts, then only by the loop; read by destroy after the
    // loop has ended (runReturned orders it).
    LongArrayChannelRequesterPtr longArrayChannelRequester;
    LongArrayChannelGetRequesterPtr longArrayChannelGetRequester;
    // Leaf lock for the hand-over of the members above; see the class comment.
    Mutex memberMutex;
};

// The channel requester handed to the channel library: forwards its callbacks to the worker
// until destroy. Any thread; every forward runs under `mutex`, so destroy waits for a forward in
// progress and none runs after it.
class LongArrayChannelRequester : public virtual ChannelRequester,
                                  public std::enable_shared_from_this<LongArrayChannelRequester> {
public:
    explicit LongArrayChannelRequester(const LongArrayChannelGetPtr& longArrayChannelGet)
        : longArrayChannelGet(longArrayChannelGet) {}
    virtual ~LongArrayChannelRequester() {}
    virtual std::string getRequesterName() override { return requesterName; }
    virtual void message(const std::string& message, MessageType) override {
        printMessageLine(message);
    }
    virtual void channelCreated(const Status& status, const ChannelPtr& channel) override {
        Lock guard(mutex);
        if (isDestroyed) return;
        longArrayChannelGet->channelCreated(status, channel);
    }
    virtual void channelStateChange(const ChannelPtr& channel,
                                    Channel::ConnectionState connectionState) override {
        // The state line is printed in every state, before the mutex is taken.
        std::string stateName(Channel::ConnectionStateNames[connectionState]);
        message(stateName, lumet::infoMessage);
        Lock guard(mutex);
        if (isDestroyed) return;
        longArrayChannelGet->channelStateChange(channel, connectionState);
    }
    // Drops the reference to the worker; later callbacks end here. Idempotent.
    virtual void destroy() {
        Lock guard(mutex);
        if (isDestroyed) return;
        isDestroyed = true;
        longArrayChannelGet.reset();
    }

private:
    LongArrayChannelRequesterPtr getPtrSelf() { return shared_from_this(); }

    LongArrayChannelGetPtr longArrayChannelGet;  // guarded by mutex
    bool isDestroyed = false;                    // guarded by mutex
    Mutex mutex;
};

// The channel-get requester handed to the channel library; forwards as the channel requester.
class LongArrayChannelGetRequester
    : public virtual ChannelGetRequester,
      public std::enable_shared_from_this<LongArrayChannelGetRequester> {
public:
    explicit LongArrayChannelGetRequester(const LongArrayChannelGetPtr& longArrayChannelGet)
        : longArrayChannelGet(longArrayChannelGet) {}
    virtual ~LongArrayChannelGetRequester() {}
    virtual std::string getRequesterName() override { return requesterName; }
    virtual void message(const std::string& message, MessageType) override {
        printMessageLine(message);
    }
    virtual void channelGetConnect(const Status& status, const ChannelGetPtr& channelGet,
                                   const StructureConstPtr& structure) override {
        Lock guard(mutex);
        if (isDestroyed) return;
        longArrayChannelGet->channelGetConnect(status, channelGet, structure);
    }
    virtual void getDone(const Status& status, const ChannelGetPtr& channelGet,
                         const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) override {
        Lock guard(mutex);
        if (isDestroyed) return;
        longArrayChannelGet->getDone(status, channelGet, pvStructure, bitSet);
    }
    virtual void destroy() {
        Lock guard(mutex);
        if (isDestroyed) return;
        isDestroyed = true;
        longArrayChannelGet.reset();
    }

private:
    LongArrayChannelGetRequesterPtr getPtrSelf() { return shared_from_this(); }

    LongArrayChannelGetPtr longArrayChannelGet;  // guarded by mutex
    bool isDestroyed = false;                    // guarded by mutex
    Mutex mutex;
};

// ---------------------------------------------------------------------------------------------
// LongArrayChannelGet

LongArrayChannelGet::LongArrayChannelGet(std::string providerName, std::string channelName,
                                         int iterBetweenCreateChannel,
                                         int iterBetweenCreateChannelGet, double delayTime)
    : providerName(std::move(providerName)),
      channelName(std::move(channelName)),
      iterBetweenCreateChannel(iterBetweenCreateChannel),
      iterBetweenCreateChannelGet(iterBetweenCreateChannelGet),
      delayTime(delayTime),
      threadName(requesterName),
      event(false) {}

LongArrayChannelGet::~LongArrayChannelGet() {}

void LongArrayChannelGet::message(const std::string& message, MessageType) {
    printMessageLine(message);
}

bool LongArrayChannelGet::reportUnlessOK(const Status& latest) {
    if (latest.isOK()) return true;
    message(latest.getMessage(), lumet::errorMessage);
    return false;
}

Status LongArrayChannelGet::currentStatus() {
    Lock guard(memberMutex);
    return status;
}

ChannelPtr LongArrayChannelGet::currentChannel() {
    Lock guard(memberMutex);
    return channel;
}

ChannelGetPtr LongArrayChannelGet::currentChannelGet() {
    Lock guard(memberMutex);
    return channelGet;
}

bool LongArrayChannelGet::createChannelAndWait() {
    ChannelProviderPtr provider = tessil::getChannelProviderRegistry()->getProvider(providerName);
    if (!provider) {
        writeLine("provider " + providerName + " not found");
        return false;
    }
    longArrayChannelRequester = std::make_shared<LongArrayChannelRequester>(getPtrSelf());
    ChannelPtr created = provider->createChannel(channelName, longArrayChannelRequester,
                                                 ChannelProvider::PRIORITY_DEFAULT);
    {
        Lock guard(memberMutex);
        channel = created;
    }
    event.wait();
    return true;  // the provider pointer goes here
}

bool LongArrayChannelGet::createChannelGetAndWait() {
    CreateRequestPtr createRequest = CreateRequest::create();
    PVStructurePtr pvRequest = createRequest->createRequest(request);
    if (!pvRequest) {
        writeLine("request logic error " + createRequest->getMessage());
        return false;
    }
    longArrayChannelGetRequester = std::make_shared<LongArrayChannelGetRequester>(getPtrSelf());
    ChannelGetPtr created =
        currentChannel()->createChannelGet(longArrayChannelGetRequester, pvRequest);
    {
        Lock guard(memberMutex);
        channelGet = created;
    }
    event.wait();
    return true;
}

bool LongArrayChannelGet::init() {
    if (!createChannelAndWait()) return false;
    if (!currentStatus().isOK()) {
        abandonConnection();
        return false;
    }
    if (!createChannelGetAndWait() || !currentStatus().isOK()) {
        abandonConnection();
        return false;
    }
    thread = std::make_unique<quarnThread>(*this, threadName, quarnThreadGetStackSize(0), 10);
    thread->start();
    event.signal();
    return true;
}

void LongArrayChannelGet::abandonConnection() {
    // Requesters first, so that nothing the channel library still holds reaches the worker, then
    // the operations themselves; the cycles are broken and no thread was started.
    if (longArrayChannelGetRequester) longArrayChannelGetRequester->destroy();
    if (longArrayChannelRequester) longArrayChannelRequester->destroy();
    ChannelGetPtr oldGet;
    ChannelPtr oldChannel;
    {
        Lock guard(memberMutex);
        oldGet.swap(channelGet);
        oldChannel.swap(channel);
    }
    if (oldGet) oldGet->destroy();
    if (oldChannel) oldChannel->destroy();
}

void LongArrayChannelGet::channelCreated(const Status& createStatus, const ChannelPtr& created) {
    reportUnlessOK(createStatus);
    {
        Lock guard(memberMutex);
        status = createStatus;
        channel = created;
    }
    event.signal();
}

void LongArrayChannelGet::channelStateChange(const ChannelPtr&, Channel::ConnectionState) {
    message("channelStateChange", lumet::infoMessage);
}

void LongArrayChannelGet::channelGetConnect(const Status& connectStatus,
                                            const ChannelGetPtr& connected,
                                            const StructureConstPtr& structure) {
    {
        Lock guard(memberMutex);
        status = connectStatus;
    }
    if (!reportUnlessOK(connectStatus)) {
        event.signal();
        return;
    }
    {
        Lock guard(memberMutex);
        channelGet = connected;
    }
    // The data must carry a timeStamp and a `value` that is an array of 64-bit integers.
    bool structureOK = false;
    if (structure) {
        PVStructurePtr offered = lumet::getLumetCreate()->createPVStructure(structure);
        PVFieldPtr pvField = offered->getSubField("value");
        FieldConstPtr field = pvField ? pvField->getField() : FieldConstPtr();
        structureOK =
            offered->getSubField("timeStamp") && field && field->getType() == lumet::scalarArray &&
            std::static_pointer_cast<const ScalarArray>(field)->getElementType() == lumet::pvLong;
    }
    if (!structureOK) {
        const std::string text("channelGetConnect: illegal structure");
        message(text, lumet::errorMessage);
        Lock guard(memberMutex);
        status = Status(Status::STATUSTYPE_ERROR, text);
    }
    event.signal();
}

void LongArrayChannelGet::getDone(const Status& doneStatus, const ChannelGetPtr&,
                                  const PVStructurePtr& delivered, const BitSetPtr& changed) {
    {
        Lock guard(memberMutex);
        getStatus = doneStatus;
        pvStructure = delivered;
        bitSet = changed;
    }
    event.signal();
}

std::size_t LongArrayChannelGet::checkResult() {
    Status latest;
    Status done;
    PVStructurePtr delivered;
    BitSetPtr changed;
    {
        Lock guard(memberMutex);
        latest = status;
        done = getStatus;
        delivered = pvStructure;
        changed = bitSet;
    }
    if (!reportUnlessOK(latest)) return 0;
    // A get that failed delivered nothing to count; it is told in a message line, at most
    // one a second.
    const auto now = detail::FailureLines::Clock::now();
    const std::string failureLine =
        done.isOK() ? failures.heldBack(now) : failures.failed(done.getMessage(), now);
    if (!failureLine.empty()) message(failureLine, lumet::errorMessage);
    if (!done.isOK()) return 0;
    return detail::countCheckedElements(delivered, changed);
}

bool LongArrayChannelGet::recreateChannel() {
    longArrayChannelRequester->destroy();
    if (ChannelPtr old = currentChannel()) old->destroy();
    // A provider gone since init ends the loop as a failed re-creation does.
    if (!createChannelAndWait()) return false;
    if (isDestroyed) return false;
    return reportUnlessOK(currentStatus());
}

bool LongArrayChannelGet::recreateChannelGet() {
    longArrayChannelGetRequester->destroy();
    if (ChannelGetPtr old = currentChannelGet()) old->destroy();
    if (!createChannelGetAndWait()) return false;
    if (isDestroyed) return false;
    return reportUnlessOK(currentStatus());
}

void LongArrayChannelGet::run() {
    // Sets runReturned on every way out, an exception included, so that destroy always returns.
    struct ReturnMark {
        std::atomic<bool>& runReturned;
        ~ReturnMark() { runReturned = true; }
    } returnMark{runReturned};

    event.wait();
    if (isDestroyed) return;
    TimeStamp timeStamp;
    TimeStamp timeStampLast;
    timeStampLast.getCurrent();
    int numChannelGet = 0;
    int numChannelCreate = 0;
    std::size_t nElements = 0;
    while (true) {
        currentChannelGet()->get();
        event.wait();
        if (isDestroyed) return;
        const std::size_t latestSize = checkResult();
        nElements += latestSize;
        timeStamp.getCurrent();
        const double diff = TimeStamp::diff(timeStamp, timeStampLast);
        if (diff >= 1.0) {
            writeLine(detail::makeGetReportLine(nElements, diff));
            timeStampLast = timeStamp;
            nElements = 0;
        }
        if (delayTime > 0.0) quarnThreadSleep(delayTime);
        if (isDestroyed) return;
        ++numChannelCreate;
        bool createGet = false;
        if (iterBetweenCreateChannel != 0 && numChannelCreate >= iterBetweenCreateChannel) {
            if (!recreateChannel()) return;
            writeLine("createChannel success");
            createGet = true;
            numChannelCreate = 0;
        }
        ++numChannelGet;
        if (iterBetweenCreateChannelGet != 0 && numChannelGet >= iterBetweenCreateChannelGet)
            createGet = true;
        if (createGet) {
            if (!recreateChannelGet()) return;
            writeLine("createChannelGet success");
            numChannelGet = 0;
        }
    }
}

void LongArrayChannelGet::destroy() {
    if (isDestroyed.exchange(true)) return;
    event.signal();
    // Only a started loop can set runReturned; a worker whose init failed has no thread.
    if (thread) {
        while (!runReturned) quarnThreadSleep(0.01);
    }
    if (longArrayChannelRequester) longArrayChannelRequester->destroy();
    if (longArrayChannelGetRequester) longArrayChannelGetRequester->destroy();
    if (thread) thread->exitWait();
    if (ChannelPtr current = currentChannel()) current->destroy();
    Lock guard(memberMutex);
    channelGet.reset();
    channel.reset();
}

// ---------------------------------------------------------------------------------------------
// LongArrayGet

LongArrayGet::LongArrayGet(const std::string& providerName, const std::string& channelName,
                           int iterBetweenCreateChannel, int iterBetweenCreateChannelGet,
                           double delayTime)
    : providerName(providerName),
      channelName(channelName),
      iterBetweenCreateChannel(iterBetweenCreateChannel),
      iterBetweenCreateChannelGet(iterBetweenCreateChannelGet),
      delayTime(delayTime) {}

LongArrayGet::~LongArrayGet() {}

LongArrayGetPtr LongArrayGet::create(const std::string& providerName,
                                     const std::string& channelName, int iterBetweenCreateChannel,
                                     int iterBetweenCreateChannelGet, double delayTime) {
    LongArrayGetPtr client(new LongArrayGet(providerName, channelName, iterBetweenCreateChannel,
                                            iterBetweenCreateChannelGet, delayTime));
    if (!client->init()) client.reset();
    return client;
}

bool LongArrayGet::init() {
    longArrayChannelGet =
        std::make_shared<LongArrayChannelGet>(providerName, channelName, iterBetweenCreateChannel,
                                              iterBetweenCreateChannelGet, delayTime);
    return longArrayChannelGet->init();
}

void LongArrayGet::destroy() {
    if (!longArrayChannelGet) return;
    longArrayChannelGet->destroy();
    longArrayChannelGet.reset();
}

}  // namespace quarn::sorvend
