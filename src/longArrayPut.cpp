#include "quarn/sorvendExample/longArrayPut.h"

#include <atomic>
#include <iostream>
#include <sstream>

#include "failureLines.h"
#include "longArrayPutDetail.h"
#include "quarn/lumet/lumet.h"
#include "quarn/os/thread.h"
#include "quarn/tessil/channel.h"
#include "rateReport.h"

namespace quarn::sorvend {

using lumet::BitSet;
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
using tessil::ChannelProvider;
using tessil::ChannelProviderPtr;
using tessil::ChannelPtr;
using tessil::ChannelPut;
using tessil::ChannelPutPtr;

namespace {

// What every requester of this module calls itself; it begins every message line.
const std::string requesterName("longArrayPut");
// The request text of every channel put: the put carries the `value` field only.
const std::string request("value");
// Serialises the message lines of all put clients of the process.
Mutex printMutex;

// Writes one line to standard output in a single write, then flushes, so that lines printed
// by other threads at the same moment do not cut into it.
void printLine(const std::string& line) { std::cout << (line + '\n') << std::flush; }

}  // namespace

namespace detail {

std::string longArrayPutReport(std::int64_t numChannelPut, double diff, std::size_t nElements) {
    std::ostringstream out;
    out << "put numChannelPut " << numChannelPut;
    out << " time " << diff;
    const double elementsPerSec = static_cast<double>(nElements) / diff;
    writeRate(out, elementsPerSec, "Elements");
    return out.str();
}

}  // namespace detail

// The worker of a LongArrayPut: the requester of its channel and of its channel put, and the
// body of its thread "longArrayPut", which runs the put loop.
//
// Ownership: the facade holds the only program-side reference; the channel library holds
// further ones (as requester) until the channel and the put are destroyed, which destroy()
// and a failed init() do. The worker owns its channel, channel put, put structure, array
// field, bit set and thread.
//
// Threads: the constructor, init() and destroy() run on the driver's thread, in that order,
// each once; run() on the worker thread; the requester callbacks on the channel library's
// threads or inside the creating call. `event` is the one hand-off between them: a callback
// stores what it delivers, then signals; the waiting thread reads only after its wait returns.
class LongArrayChannelPut : public virtual tessil::ChannelRequester,
                            public virtual tessil::ChannelPutRequester,
                            public std::enable_shared_from_this<LongArrayChannelPut>,
                            public quarnThreadRunable {
public:
    LongArrayChannelPut(std::string providerName, std::string channelName, std::size_t arraySize,
                        int iterBetweenCreateChannel, int iterBetweenCreateChannelPut,
                        double delayTime)
        : providerName(std::move(providerName)),
          channelName(std::move(channelName)),
          arraySize(arraySize),
          iterBetweenCreateChannel(iterBetweenCreateChannel),
          iterBetweenCreateChannelPut(iterBetweenCreateChannelPut),
          delayTime(delayTime) {}
    virtual ~LongArrayChannelPut() = default;

    // The put loop, on the worker thread.
    virtual void run() override;
    // Stops the loop, joins the thread, destroys the channel. Driver's thread only.
    virtual void destroy();
    virtual std::string getRequesterName() override { return requesterName; }
    virtual void message(const std::string& text, MessageType messageType) override;
    virtual void channelCreated(const Status& createStatus, const ChannelPtr& created) override;
    virtual void channelStateChange(const ChannelPtr& channel,
                                    Channel::ConnectionState connectionState) override;
    virtual void channelPutConnect(const Status& connectStatus, const ChannelPutPtr& connected,
                                   const StructureConstPtr& structure) override;
    virtual void putDone(const Status& status, const ChannelPutPtr& channelPut) override;
    virtual void getDone(const Status& status, const ChannelPutPtr& channelPut,
                         const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) override;

    // Connects the channel and the channel put and starts the worker thread. On failure it
    // has printed why and destroyed what it created. Driver's thread, once a shared pointer
    // owns the object.
    bool init();

private:
    LongArrayChannelPutPtr getPtrSelf() { return shared_from_this(); }

    // The creating thread and the callback both store each new channel and channel put, and
    // the callback may run on another thread at the same moment: storeMutex keeps the two
    // stores (and every read) apart. It is never held across a call into the channel library.
    void storeChannel(const ChannelPtr& newChannel);
    void storeChannelPut(const ChannelPutPtr& newChannelPut);
    ChannelPtr currentChannel();
    ChannelPutPtr currentChannelPut();
    Status latestPutStatus();
    // Destroys and releases the channel put and the channel; used when init fails.
    void releaseConnection();
    // True for an OK status; otherwise prints its message as an error and gives false.
    bool reportUnlessOK(const Status& latest);

    const std::string providerName;
    const std::string channelName;
    const std::size_t arraySize;
    const int iterBetweenCreateChannel;
    const int iterBetweenCreateChannelPut;
    const double delayTime;
    std::atomic<bool> isDestroyed{false};  // written by destroy, read by the worker
    std::atomic<bool> runReturned{false};  // written by the worker, read by destroy
    const std::string threadName{"longArrayPut"};
    Status status;  // written by a callback before it signals; read after the wait
    // The outcome of the latest put, written by putDone before it signals. Guarded by
    // storeMutex: a put destroyed at a re-creation may still complete late, on another thread.
    Status putStatus;
    Event event;
    std::unique_ptr<quarnThread> thread;  // driver's thread only
    ChannelPtr channel;                   // guarded by storeMutex
    ChannelPutPtr channelPut;             // guarded by storeMutex
    // Made by channelPutConnect before it signals, used by the worker after its wait.
    PVStructurePtr pvStructure;
    PVLongArrayPtr pvLongArray;
    BitSetPtr bitSet;
    Mutex storeMutex;
};

void LongArrayChannelPut::storeChannel(const ChannelPtr& newChannel) {
    Lock guard(storeMutex);
    channel = newChannel;
}

void LongArrayChannelPut::storeChannelPut(const ChannelPutPtr& newChannelPut) {
    Lock guard(storeMutex);
    channelPut = newChannelPut;
}

ChannelPtr LongArrayChannelPut::currentChannel() {
    Lock guard(storeMutex);
    return channel;
}

ChannelPutPtr LongArrayChannelPut::currentChannelPut() {
    Lock guard(storeMutex);
    return channelPut;
}

void LongArrayChannelPut::releaseConnection() {
    ChannelPutPtr oldChannelPut;
    ChannelPtr oldChannel;
    {
        Lock guard(storeMutex);
        oldChannelPut.swap(channelPut);
        oldChannel.swap(channel);
    }
    // Destroying them makes the channel library drop its references to this requester.
    if (oldChannelPut) oldChannelPut->destroy();
    if (oldChannel) oldChannel->destroy();
}

bool LongArrayChannelPut::init() {
    ChannelProviderPtr channelProvider =
        tessil::getChannelProviderRegistry()->getProvider(providerName);
    if (!channelProvider) {
        printLine("provider " + providerName + " not found");
        return false;
    }
    storeChannel(channelProvider->createChannel(channelName, getPtrSelf(),
                                                ChannelProvider::PRIORITY_DEFAULT));
    event.wait();
    if (!status.isOK()) {
        releaseConnection();
        return false;
    }
    CreateRequestPtr createRequest = CreateRequest::create();
    PVStructurePtr pvRequest = createRequest->createRequest(request);
    if (!pvRequest) {
        printLine("request logic error " + createRequest->getMessage());
        releaseConnection();
        return false;
    }
    storeChannelPut(currentChannel()->createChannelPut(getPtrSelf(), pvRequest));
    event.wait();
    if (!status.isOK()) {
        releaseConnection();
        return false;
    }
    thread.reset(
        new quarnThread(*this, threadName, quarnThreadGetStackSize(quarnThreadStackSmall), 10));
    thread->start();
    event.signal();
    return true;
}

void LongArrayChannelPut::destroy() {
    if (isDestroyed.exchange(true)) return;
    event.signal();
    if (thread) {
        while (!runReturned) quarnThreadSleep(0.01);
        thread->exitWait();
    }
    ChannelPtr oldChannel = currentChannel();
    if (oldChannel) oldChannel->destroy();
    Lock guard(storeMutex);
    channelPut.reset();
    channel.reset();
}

void LongArrayChannelPut::message(const std::string& text, MessageType) {
    Lock guard(printMutex);
    printLine(requesterName + " message " + text);
}

bool LongArrayChannelPut::reportUnlessOK(const Status& latest) {
    if (latest.isOK()) return true;
    message(latest.getMessage(), lumet::errorMessage);
    return false;
}

void LongArrayChannelPut::channelCreated(const Status& createStatus, const ChannelPtr& created) {
    reportUnlessOK(createStatus);
    status = createStatus;
    // A failed creation may come with no channel; the one the creating call returned must
    // then stay stored, so that it can be destroyed.
    if (created) storeChannel(created);
    event.signal();
}

void LongArrayChannelPut::channelStateChange(const ChannelPtr&,
                                             Channel::ConnectionState connectionState) {
    message("channelStateChange",
            connectionState == Channel::CONNECTED ? lumet::infoMessage : lumet::errorMessage);
}

void LongArrayChannelPut::channelPutConnect(const Status& connectStatus,
                                            const ChannelPutPtr& connected,
                                            const StructureConstPtr& structure) {
    status = connectStatus;
    if (!reportUnlessOK(connectStatus)) {
        event.signal();
        return;
    }
    storeChannelPut(connected);
    pvStructure = lumet::getLumetCreate()->createPVStructure(structure);
    bitSet = std::make_shared<BitSet>(pvStructure->getNumberFields());
    PVFieldPtr pvField = pvStructure->getSubField("value");
    bool legal = false;
    if (pvField) {
        const FieldConstPtr& field = pvField->getField();
        legal =
            field->getType() == lumet::scalarArray &&
            std::static_pointer_cast<const ScalarArray>(field)->getElementType() == lumet::pvLong;
    }
    PVLongArrayPtr longArray =
        legal ? std::dynamic_pointer_cast<PVLongArray>(pvField) : PVLongArrayPtr();
    if (!longArray) {
        const std::string text("channelPutConnect: illegal structure");
        message(text, lumet::errorMessage);
        status = Status(Status::STATUSTYPE_ERROR, text);
    } else {
        pvLongArray = longArray;
    }
    event.signal();
}

void LongArrayChannelPut::putDone(const Status& doneStatus, const ChannelPutPtr&) {
    {
        Lock guard(storeMutex);
        putStatus = doneStatus;
    }
    event.signal();
}

Status LongArrayChannelPut::latestPutStatus() {
    Lock guard(storeMutex);
    return putStatus;
}

void LongArrayChannelPut::getDone(const Status&, const ChannelPutPtr&, const PVStructurePtr&,
                                  const BitSetPtr&) {}

void LongArrayChannelPut::run() {
    // Sets runReturned on every way out, an exception from the platform or the allocator
    // included (the thread catches it and ends), so that destroy never waits for a loop that
    // is gone.
    struct ReturnMark {
        std::atomic<bool>& runReturned;
        ~ReturnMark() { runReturned = true; }
    } returnMark{runReturned};

    event.wait();
    if (isDestroyed) return;
    TimeStamp timeStamp;
    TimeStamp timeStampLast;
    timeStampLast.getCurrent();
    // Wider than the interval settings: with both intervals 0 the count grows by one per put
    // without bound, and an int would overflow within minutes on small arrays.
    std::int64_t numChannelPut = 0;
    std::int64_t numChannelCreate = 0;
    std::size_t nElements = 0;
    // A put that completes with a bad status moved no data: it is told in a message line (at
    // most one a second) and neither added to the report's elements nor counted as a put.
    detail::FailureLines failures("put");
    while (true) {
        shared_vector<int64> xxx(arraySize, static_cast<int64>(numChannelPut));
        shared_vector<const int64> data(lumet::freeze(xxx));
        pvLongArray->replace(data);
        bitSet->set(pvLongArray->getFieldOffset());
        currentChannelPut()->put(pvStructure, bitSet);
        event.wait();
        if (isDestroyed) return;
        const Status done = latestPutStatus();
        const auto now = detail::FailureLines::Clock::now();
        const std::string failureLine =
            done.isOK() ? failures.heldBack(now) : failures.failed(done.getMessage(), now);
        if (!failureLine.empty()) message(failureLine, lumet::errorMessage);
        if (done.isOK()) nElements += arraySize;
        if (delayTime > 0.0) {
            quarnThreadSleep(delayTime);
            if (isDestroyed) return;
        }
        timeStamp.getCurrent();
        const double diff = TimeStamp::diff(timeStamp, timeStampLast);
        if (diff >= 1.0) {
            printLine(detail::longArrayPutReport(numChannelPut, diff, nElements));
            timeStampLast = timeStamp;
            nElements = 0;
        }
        ++numChannelCreate;
        bool createPut = false;
        if (iterBetweenCreateChannel != 0 && numChannelCreate >= iterBetweenCreateChannel) {
            currentChannel()->destroy();
            ChannelProviderPtr channelProvider =
                tessil::getChannelProviderRegistry()->getProvider(providerName);
            if (!channelProvider) {
                printLine("provider " + providerName + " not found");
                return;
            }
            storeChannel(channelProvider->createChannel(channelName, getPtrSelf(),
                                                        ChannelProvider::PRIORITY_DEFAULT));
            event.wait();
            if (isDestroyed) return;
            if (!reportUnlessOK(status)) return;
            printLine("createChannel success");
            numChannelCreate = 0;
            createPut = true;
        }
        if (done.isOK()) ++numChannelPut;
        if (createPut ||
            (iterBetweenCreateChannelPut != 0 && numChannelPut >= iterBetweenCreateChannelPut)) {
            currentChannelPut()->destroy();
            CreateRequestPtr createRequest = CreateRequest::create();
            PVStructurePtr pvRequest = createRequest->createRequest(request);
            if (!pvRequest) {
                printLine("request logic error " + createRequest->getMessage());
                return;
            }
            storeChannelPut(currentChannel()->createChannelPut(getPtrSelf(), pvRequest));
            event.wait();
            if (isDestroyed) return;
            if (!reportUnlessOK(status)) return;
            printLine("createChannelPut success");
            numChannelPut = 0;
        }
        // xxx (already empty) and data go here; the field keeps the buffer.
    }
}

LongArrayPut::LongArrayPut(std::string const& providerName, std::string const& channelName,
                           std::size_t arraySize, int iterBetweenCreateChannel,
                           int iterBetweenCreateChannelPut, double delayTime)
    : providerName(providerName),
      channelName(channelName),
      arraySize(arraySize),
      iterBetweenCreateChannel(iterBetweenCreateChannel),
      iterBetweenCreateChannelPut(iterBetweenCreateChannelPut),
      delayTime(delayTime) {}

LongArrayPut::~LongArrayPut() = default;

LongArrayPutPtr LongArrayPut::create(std::string const& providerName,
                                     std::string const& channelName, std::size_t arraySize,
                                     int iterBetweenCreateChannel, int iterBetweenCreateChannelPut,
                                     double delayTime) {
    LongArrayPutPtr client(new LongArrayPut(providerName, channelName, arraySize,
                                            iterBetweenCreateChannel, iterBetweenCreateChannelPut,
                                            delayTime));
    if (!client->init()) return LongArrayPutPtr();
    return client;
}

bool LongArrayPut::init() {
    longArrayChannelPut = std::make_shared<LongArrayChannelPut>(
        providerName, channelName, arraySize, iterBetweenCreateChannel, iterBetweenCreateChannelPut,
        delayTime);
    return longArrayChannelPut->init();
}

void LongArrayPut::destroy() {
    if (!longArrayChannelPut) return;
    longArrayChannelPut->destroy();
    longArrayChannelPut.reset();
}

}  // namespace quarn::sorvend
