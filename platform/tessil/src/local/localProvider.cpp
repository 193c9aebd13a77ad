// The "local" provider and its channels.
#include <algorithm>

#include "../builtinProviders.h"
#include "localChannel.h"

namespace quarn::tessil {

namespace local {

namespace {

class LocalProvider final : public ChannelProvider {
public:
    std::string getProviderName() override { return "local"; }

    // Gives back a channel even when the record is not found; the failure travels in the status
    // passed to channelCreated, and the channel then refuses new operations through
    // checkConnected().
    ChannelPtr createChannel(const std::string& channelName,
                             const ChannelRequesterPtr& channelRequester,
                             short /*priority: every local channel is served alike*/) override {
        const sorvend::PVRecordPtr record = sorvend::getRecordDatabase()->findRecord(channelName);
        auto channel = std::make_shared<LocalChannel>(channelName, record);
        Status status;
        // Comes before addClient, because once the record knows the channel it may call detach(),
        // which ignores a channel that is not CONNECTED: a removal at that moment would go untold.
        if (record) channel->connect(channelRequester);
        // addClient refuses a record that is being removed or destroyed: as good as absent.
        if (!record || !record->addClient(channel)) {
            channel->abandon();
            status = Status::error("channel " + channelName + " not found");
        }
        if (channelRequester) channelRequester->channelCreated(status, channel);
        channel->createdReported();
        return channel;
    }
};

}  // namespace

LocalChannel::LocalChannel(const std::string& channelName, const sorvend::PVRecordPtr& record)
    : channelName(channelName), record(record) {}

LocalChannel::~LocalChannel() = default;

void LocalChannel::connect(const ChannelRequesterPtr& channelRequester) {
    lumet::Lock guard(mutex);
    requester = channelRequester;
    state.store(CONNECTED, std::memory_order_release);
}

void LocalChannel::abandon() {
    // Declared before the guard, so it is destroyed after the mutex is released: if this is the
    // last reference, the requester's destructor does not run under the lock.
    ChannelRequesterPtr dropped;
    lumet::Lock guard(mutex);
    dropped = std::move(requester);
    if (state.load(std::memory_order_acquire) != DESTROYED)
        state.store(NEVER_CONNECTED, std::memory_order_release);
}

// Settles who tells of an early disconnect. `reported` changes under the mutex that detach() holds
// to test it: a detach() before this point leaves disconnectDeferred for this call to deliver, a
// later one tells the requester itself. After destroy() or abandon() the requester is empty and
// nothing is told.
void LocalChannel::createdReported() {
    ChannelRequesterPtr current;
    {
        lumet::Lock guard(mutex);
        reported = true;
        if (!disconnectDeferred) return;
        disconnectDeferred = false;
        current = requester;
    }
    if (current) current->channelStateChange(shared_from_this(), DISCONNECTED);
}

// Reads the state without the mutex, so the answer may be out of date at once; addOperation()
// looks again under the mutex for a destroy() that came in between.
Status LocalChannel::checkConnected() const {
    switch (state.load(std::memory_order_acquire)) {
        case CONNECTED:
            return Status();
        case DESTROYED:
            return Status::error("channel " + channelName + " was destroyed");
        case DISCONNECTED:
            return Status::error("channel " + channelName + " is disconnected");
        default:
            return Status::error("channel " + channelName + " is not connected");
    }
}

// Needs a record, which a channel that passed checkConnected() has. An empty result comes with an
// error status, so callers test status alone.
FieldSelectionConstPtr LocalChannel::select(const PVStructurePtr& pvRequest, Status& status) const {
    if (!pvRequest) {
        status = Status::error("channel " + channelName + ": no request structure");
        return FieldSelectionConstPtr();
    }
    FieldSelectionConstPtr selection =
        FieldSelection::create(record->getPVStructure(), pvRequest, status);
    if (!selection) status = Status::error("channel " + channelName + ": " + status.getMessage());
    return selection;
}

// Returns false once the channel is DESTROYED; the caller must then destroy the operation itself.
// As destroy() sets the state and takes the list under the same mutex, an operation is either in
// the list it walks or refused here.
bool LocalChannel::addOperation(const std::shared_ptr<Destroyable>& operation) {
    lumet::Lock guard(mutex);
    if (state.load(std::memory_order_acquire) == DESTROYED) return false;
    operations.push_back(operation);
    // Forget the operations the program has let go of, but only once the list has doubled
    // since the last time: a walk per operation made a channel with many of them quadratic.
    if (operations.size() >= forgetAt) {
        operations.erase(
            std::remove_if(operations.begin(), operations.end(),
                           [](const std::weak_ptr<Destroyable>& op) { return op.expired(); }),
            operations.end());
        // With 100 operations still alive after the walk, the next walk waits for 200 entries, or
        // for minForgetAt if that is larger.
        forgetAt = std::max(minForgetAt, 2 * operations.size());
    }
    return true;
}

ChannelGetPtr LocalChannel::createChannelGet(const ChannelGetRequesterPtr& getRequester,
                                             const PVStructurePtr& pvRequest) {
    // Made before any check, so that a failure too has an operation to report and return. Each
    // later step runs only while status is OK, which keeps the first error.
    auto operation = std::make_shared<LocalChannelGet>(shared_from_this(), record, getRequester);
    Status status = checkConnected();
    FieldSelectionConstPtr selection;
    if (status.isOK()) selection = select(pvRequest, status);
    if (status.isOK()) status = operation->connect(selection, getRequester);
    // Refused means destroy() ran after checkConnected() had passed, so the channel will not end
    // this operation. DESTROYED is final, so the second checkConnected() returns an error and no
    // structure is handed out.
    if (status.isOK() && !addOperation(operation)) {
        operation->destroy();
        status = checkConnected();
    }
    if (getRequester)
        getRequester->channelGetConnect(
            status, operation, status.isOK() ? selection->getStructure() : StructureConstPtr());
    return operation;
}

ChannelPutPtr LocalChannel::createChannelPut(const ChannelPutRequesterPtr& putRequester,
                                             const PVStructurePtr& pvRequest) {
    auto operation = std::make_shared<LocalChannelPut>(shared_from_this(), record, putRequester);
    Status status = checkConnected();
    FieldSelectionConstPtr selection;
    if (status.isOK()) selection = select(pvRequest, status);
    if (status.isOK()) status = operation->connect(selection, putRequester);
    if (status.isOK() && !addOperation(operation)) {
        operation->destroy();
        status = checkConnected();
    }
    if (putRequester)
        putRequester->channelPutConnect(
            status, operation, status.isOK() ? selection->getStructure() : StructureConstPtr());
    return operation;
}

MonitorPtr LocalChannel::createMonitor(const MonitorRequesterPtr& monitorRequester,
                                       const PVStructurePtr& pvRequest) {
    auto operation = std::make_shared<LocalMonitor>(channelName, record, monitorRequester);
    Status status = checkConnected();
    FieldSelectionConstPtr selection;
    std::size_t queueSize = LocalMonitor::defaultQueueSize;
    if (status.isOK()) selection = select(pvRequest, status);
    if (status.isOK()) {
        // Read before connect(), which allocates queueSize elements: a bad or oversized value
        // fails here with nothing allocated for the queue.
        status = LocalMonitor::readQueueSize(pvRequest, queueSize);
        if (!status.isOK())
            status = Status::error("channel " + channelName + ": " + status.getMessage());
    }
    if (status.isOK()) status = operation->connect(selection, queueSize, monitorRequester);
    if (status.isOK() && !addOperation(operation)) {
        operation->destroy();
        status = checkConnected();
    }
    if (monitorRequester)
        monitorRequester->monitorConnect(
            status, operation, status.isOK() ? selection->getStructure() : StructureConstPtr());
    return operation;
}

void LocalChannel::destroy() {
    std::vector<std::weak_ptr<Destroyable>> ops;
    ChannelRequesterPtr dropped;
    {
        lumet::Lock guard(mutex);
        if (state.load(std::memory_order_acquire) == DESTROYED) return;
        state.store(DESTROYED, std::memory_order_release);
        // Taken out under the mutex but destroyed after it: an operation's destroy() can block, as
        // LocalMonitor's waits for a producer that holds the record lock.
        ops.swap(operations);
        dropped = std::move(requester);
    }
    for (const auto& weakOp : ops)
        if (auto op = weakOp.lock()) op->destroy();
    if (record) record->removeClient(shared_from_this());
}

// Acts only on CONNECTED, so a repeated call or one after destroy() tells nothing. Operations stay
// listed for destroy(); new ones are refused by checkConnected().
void LocalChannel::detach(const sorvend::PVRecordPtr& /*record*/) {
    ChannelRequesterPtr current;
    {
        lumet::Lock guard(mutex);
        if (state.load(std::memory_order_acquire) != CONNECTED) return;
        state.store(DISCONNECTED, std::memory_order_release);
        // Removed while being created: the change is told after channelCreated.
        if (!reported) {
            disconnectDeferred = true;
            return;
        }
        current = requester;
    }
    if (current) current->channelStateChange(shared_from_this(), DISCONNECTED);
}

}  // namespace local

ChannelProviderPtr createLocalProvider() { return std::make_shared<local::LocalProvider>(); }

}  // namespace quarn::tessil
