// The monitor client: the facade's connection steps, its channel requester, and the monitor
// requester that is also the body of the checker thread.
#include "quarn/sorvendExample/longArrayMonitor.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "longArrayMonitorDetail.h"
#include "quarn/lumet/createRequest.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/requester.h"
#include "quarn/lumet/sharedVector.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/os/thread.h"
#include "rateReport.h"

namespace quarn::sorvend {

using lumet::BitSet;
using lumet::Event;
using lumet::int64;
using lumet::Lock;
using lumet::MessageType;
using lumet::PVLongArray;
using lumet::PVLongArrayPtr;
using lumet::PVStructurePtr;
using lumet::PVTimeStamp;
using lumet::shared_vector;
using lumet::Status;
using lumet::StructureConstPtr;
using lumet::TimeStamp;
using tessil::Channel;
using tessil::ChannelPtr;
using tessil::MonitorElementPtr;
using tessil::MonitorPtr;

namespace {

// The requester name of both requesters and the first word of every message line.
const std::string requesterName("longArrayMonitor");

// Writes `text` and a line end with a single write and flushes, so a line never interleaves
// with lines that other threads print.
void writeLine(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    std::cout << line << std::flush;
}

// One diagnostic line: "longArrayMonitor message <text>". The type is not printed.
void messagePvt(const std::string& message, MessageType messageType) {
    (void)messageType;
    writeLine(requesterName + " message " + message);
}

}  // namespace

// The facade's channel requester. Called by the provider (channelCreated once, then
// channelStateChange on every change) and by the facade (destroy, on the driver's thread).
// `longArrayMonitor` is read by channelCreated, which comes exactly once and before the
// facade's init wakes, and cleared by destroy afterwards; the facade's event orders the two.
class LAMChannelRequester : public tessil::ChannelRequester {
public:
    explicit LAMChannelRequester(const LongArrayMonitorPtr& longArrayMonitor)
        : longArrayMonitor(longArrayMonitor) {}
    virtual ~LAMChannelRequester() {}
    virtual std::string getRequesterName() override { return requesterName; }
    virtual void message(const std::string& message, MessageType messageType) override {
        messagePvt(message, messageType);
    }
    virtual void channelCreated(const Status& status, const ChannelPtr& channel) override;
    virtual void channelStateChange(const ChannelPtr& channel,
                                    Channel::ConnectionState connectionState) override;
    virtual void destroy() { longArrayMonitor.reset(); }

private:
    LongArrayMonitorPtr longArrayMonitor;
};

void LAMChannelRequester::channelCreated(const Status& status, const ChannelPtr& channel) {
    if (!status.isOK()) messagePvt(status.getMessage(), lumet::errorMessage);
    if (!longArrayMonitor) return;
    LongArrayMonitor& facade = *longArrayMonitor;
    facade.status = status;
    {
        Lock guard(facade.handOverMutex);
        facade.channel = channel;
    }
    facade.event.signal();
}

void LAMChannelRequester::channelStateChange(const ChannelPtr& channel,
                                             Channel::ConnectionState connectionState) {
    (void)channel;
    (void)connectionState;
    messagePvt("channelStateChange", lumet::infoMessage);
}

// The monitor requester and the checker thread's body. monitorConnect, monitorEvent and
// unlisten are called by the channel library on its threads; init and destroy by the facade on
// the driver's thread; run on the checker thread. The object outlives its thread: the facade
// keeps it until destroy has joined the thread.
class LAMMonitorRequester : public tessil::MonitorRequester, public quarnThreadRunable {
public:
    LAMMonitorRequester(const LongArrayMonitorPtr& longArrayMonitor, double waitTime)
        : longArrayMonitor(longArrayMonitor),
          waitTime(waitTime),
          isDestroyed(false),
          runReturned(false),
          threadName("longArrayMonitor"),
          event(false) {}
    // Deletes the thread object (joined by destroy) with the other members.
    virtual ~LAMMonitorRequester() {}
    // Creates and starts the checker thread.
    void init();

    virtual std::string getRequesterName() override { return requesterName; }
    virtual void message(const std::string& message, MessageType messageType) override {
        messagePvt(message, messageType);
    }
    virtual void monitorConnect(const Status& status, const MonitorPtr& monitor,
                                const StructureConstPtr& structure) override;
    virtual void monitorEvent(const MonitorPtr& monitor) override;
    virtual void unlisten(const MonitorPtr& monitor) override;
    // Stops and joins the checker and drops the facade. Driver's thread; a second call returns
    // at once.
    virtual void destroy();
    virtual void run() override;

private:
    // Examines one polled element: the checks, the counts and, at the end of a period, the
    // report. Leaves nothing that refers to the element once it returns.
    void examine(const MonitorElementPtr& monitorElement, const PVStructurePtr& pvStructure,
                 PVLongArrayPtr& pvValue, PVTimeStamp& pvTimeStamp, TimeStamp& timeStamp,
                 TimeStamp& timeStampLast, std::size_t& nElements, int& nSinceLastReport);

    // Set by the constructor, read by the checker and the callbacks, cleared by destroy after
    // the join; monitorConnect comes once, before the facade's init has woken.
    LongArrayMonitorPtr longArrayMonitor;
    const double waitTime;
    std::atomic<bool> isDestroyed;  // written by destroy, read by run
    std::atomic<bool> runReturned;  // written by run as it ends, read by destroy
    const std::string threadName;
    Event event;                          // the checker's wake-up: monitorEvent and destroy
    lumet::Mutex mutex;                   // held by run around each poll
    std::unique_ptr<quarnThread> thread;  // driver's thread only
};

void LAMMonitorRequester::init() {
    thread.reset(new quarnThread(*this, threadName, quarnThreadGetStackSize(0), 10));
    thread->start();
}

void LAMMonitorRequester::monitorConnect(const Status& status, const MonitorPtr& monitor,
                                         const StructureConstPtr& structure) {
    if (!longArrayMonitor) return;
    LongArrayMonitor& facade = *longArrayMonitor;
    facade.status = status;
    {
        Lock guard(facade.handOverMutex);
        facade.monitor = monitor;
    }
    if (!status.isOK()) {
        messagePvt(status.getMessage(), lumet::errorMessage);
        facade.event.signal();
        return;
    }
    bool structureOK = structure && structure->getField("timeStamp");
    lumet::FieldConstPtr valueField =
        structure ? structure->getField("value") : lumet::FieldConstPtr();
    if (!valueField || valueField->getType() != lumet::scalarArray) {
        structureOK = false;
    } else {
        auto scalarArray = std::static_pointer_cast<const lumet::ScalarArray>(valueField);
        if (scalarArray->getElementType() != lumet::pvLong) structureOK = false;
    }
    if (!structureOK) {
        const std::string message("monitorConnect: illegal structure");
        messagePvt(message, lumet::errorMessage);
        facade.status = Status(Status::STATUSTYPE_ERROR, message);
    }
    facade.event.signal();
}

void LAMMonitorRequester::monitorEvent(const MonitorPtr& monitor) {
    (void)monitor;
    event.signal();
}

void LAMMonitorRequester::unlisten(const MonitorPtr& monitor) {
    (void)monitor;
    messagePvt("unlisten called", lumet::infoMessage);
}

void LAMMonitorRequester::destroy() {
    if (isDestroyed) return;
    isDestroyed = true;
    event.signal();
    if (thread && thread->isStarted()) {
        while (!runReturned) quarnThreadSleep(0.01);
        thread->exitWait();
    }
    longArrayMonitor.reset();
}

void LAMMonitorRequester::run() {
    // Marks the end on every way out, an exception from the platform included, so that
    // destroy never waits for a checker that is gone.
    struct ReturnMark {
        std::atomic<bool>& runReturned;
        ~ReturnMark() { runReturned = true; }
    } returnMark{runReturned};

    PVLongArrayPtr pvValue;
    PVTimeStamp pvTimeStamp;
    TimeStamp timeStamp;
    TimeStamp timeStampLast;
    timeStampLast.getCurrent();
    std::size_t nElements = 0;
    int nSinceLastReport = 0;
    while (true) {
        event.wait();
        if (isDestroyed) return;
        MonitorPtr monitor;
        {
            Lock guard(longArrayMonitor->handOverMutex);
            monitor = longArrayMonitor->monitor;
        }
        if (!monitor) continue;
        while (true) {
            MonitorElementPtr monitorElement;
            PVStructurePtr pvStructure;
            {
                Lock guard(mutex);
                monitorElement = monitor->poll();
                if (monitorElement) pvStructure = monitorElement->pvStructurePtr;
            }
            if (!monitorElement) break;
            if (waitTime > 0.0) quarnThreadSleep(waitTime);
            examine(monitorElement, pvStructure, pvValue, pvTimeStamp, timeStamp, timeStampLast,
                    nElements, nSinceLastReport);
            pvStructure.reset();
            monitor->release(monitorElement);
            // Looked at inside the drain too: while updates keep coming a drain need not end.
            if (isDestroyed) return;
        }
    }
}

void LAMMonitorRequester::examine(const MonitorElementPtr& monitorElement,
                                  const PVStructurePtr& pvStructure, PVLongArrayPtr& pvValue,
                                  PVTimeStamp& pvTimeStamp, TimeStamp& timeStamp,
                                  TimeStamp& timeStampLast, std::size_t& nElements,
                                  int& nSinceLastReport) {
    // The connection check only ensures a field named timeStamp exists; one that is not a time
    // stamp structure cannot be read, and the element is left out of the period.
    if (!pvStructure || !pvTimeStamp.attach(pvStructure->getSubField("timeStamp"))) {
        messagePvt("element ignored: timeStamp cannot be attached", lumet::errorMessage);
        return;
    }
    pvTimeStamp.get(timeStamp);
    pvTimeStamp.detach();
    pvValue = pvStructure->getSubField<PVLongArray>("value");
    if (!pvValue) {
        messagePvt("element ignored: value is not a long array", lumet::errorMessage);
        return;
    }
    const shared_vector<const int64>& data = pvValue->view();
    if (data.empty()) {
        writeLine("size = 0");
        pvValue.reset();
        return;
    }
    nElements += data.size();
    const int64 first = data[0];
    const int64 last = data[data.size() - 1];
    pvValue.reset();
    if (first != last) {
        std::ostringstream error;
        error << "error first=" << first << " last=" << last;
        writeLine(error.str());
    }
    const double diff = TimeStamp::diff(timeStamp, timeStampLast);
    if (diff >= 1.0) {
        static const BitSet noBits;
        const BitSet& changed =
            monitorElement->changedBitSet ? *monitorElement->changedBitSet : noBits;
        const BitSet& overrun =
            monitorElement->overrunBitSet ? *monitorElement->overrunBitSet : noBits;
        writeLine(detail::monitorReportLine(nSinceLastReport, first, last, changed, overrun,
                                            nElements, diff));
        timeStampLast = timeStamp;
        nElements = 0;
        nSinceLastReport = 1;
    } else {
        ++nSinceLastReport;
    }
}

LongArrayMonitor::LongArrayMonitor() : event(false) {}

LongArrayMonitor::~LongArrayMonitor() {}

LongArrayMonitorPtr LongArrayMonitor::getPtrSelf() { return shared_from_this(); }

LongArrayMonitorPtr LongArrayMonitor::create(const std::string& providerName,
                                             const std::string& channelName, int queueSize,
                                             double waitTime) {
    LongArrayMonitorPtr longArrayMonitor(new LongArrayMonitor());
    if (!longArrayMonitor->init(providerName, channelName, queueSize, waitTime)) {
        // Undo what init built: the checker thread, the channel and monitor, and the
        // requesters' references back to the facade, so that nothing is left behind.
        longArrayMonitor->destroy();
        return LongArrayMonitorPtr();
    }
    return longArrayMonitor;
}

bool LongArrayMonitor::init(const std::string& providerName, const std::string& channelName,
                            int queueSize, double waitTime) {
    channelRequester = LAMChannelRequesterPtr(new LAMChannelRequester(getPtrSelf()));
    monitorRequester = LAMMonitorRequesterPtr(new LAMMonitorRequester(getPtrSelf(), waitTime));
    monitorRequester->init();
    tessil::ChannelProviderPtr channelProvider =
        tessil::getChannelProviderRegistry()->getProvider(providerName);
    if (!channelProvider) {
        writeLine("provider " + providerName + " not found");
        return false;
    }
    ChannelPtr createdChannel = channelProvider->createChannel(
        channelName, channelRequester, tessil::ChannelProvider::PRIORITY_DEFAULT);
    {
        Lock guard(handOverMutex);
        channel = createdChannel;
    }
    event.wait();
    if (!status.isOK()) return false;

    char buffer[20];
    std::snprintf(buffer, sizeof(buffer), "%d", queueSize);
    const std::string request =
        std::string("record[queueSize=") + buffer + "]field(value,timeStamp,alarm)";
    lumet::CreateRequestPtr createRequest = lumet::CreateRequest::create();
    PVStructurePtr pvRequest = createRequest->createRequest(request);
    if (!pvRequest) {
        writeLine("request logic error " + createRequest->getMessage());
        return false;
    }
    MonitorPtr createdMonitor = createdChannel->createMonitor(monitorRequester, pvRequest);
    {
        Lock guard(handOverMutex);
        monitor = createdMonitor;
    }
    event.wait();
    return status.isOK();
}

void LongArrayMonitor::start() {
    MonitorPtr current;
    {
        Lock guard(handOverMutex);
        current = monitor;
    }
    if (current) current->start();
}

void LongArrayMonitor::stop() {
    MonitorPtr current;
    {
        Lock guard(handOverMutex);
        current = monitor;
    }
    if (current) current->stop();
}

void LongArrayMonitor::destroy() {
    if (monitorRequester) {
        monitorRequester->destroy();
        monitorRequester.reset();
    }
    MonitorPtr currentMonitor;
    ChannelPtr currentChannel;
    {
        Lock guard(handOverMutex);
        currentMonitor = monitor;
        currentChannel = channel;
    }
    if (currentMonitor) {
        currentMonitor->destroy();
        Lock guard(handOverMutex);
        monitor.reset();
    }
    if (currentChannel) {
        currentChannel->destroy();
        Lock guard(handOverMutex);
        channel.reset();
    }
    if (channelRequester) {
        channelRequester->destroy();
        channelRequester.reset();
    }
}

namespace detail {

std::string monitorReportLine(int nSinceLastReport, int64 first, int64 last, const BitSet& changed,
                              const BitSet& overrun, std::size_t nElements, double seconds) {
    std::ostringstream out;
    out << " monitors/sec " << nSinceLastReport << " "
        << "first " << first << " last " << last << " changed " << changed << " overrun "
        << overrun;
    const double elementsPerSec = static_cast<double>(nElements) / seconds;
    writeRate(out, elementsPerSec, "Elements");
    return out.str();
}

}  // namespace detail

}  // namespace quarn::sorvend
