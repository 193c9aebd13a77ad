/*
 * Plays a channel provider for tests, making channels and channel gets that share one FakeState,
 * which logs creations, gets and destroys and numbers the creations and gets. The number is
 * compared with the options and decides the outcome: an answer at once, an error, or silence; a
 * get past its budget joins a queue that answerHeldGet takes from one at a time. Callbacks run on
 * the calling thread with no mutex held, since the client may call straight back in. FakeState
 * keeps only weak pointers to what was made or handed over, so a test can see when the client has
 * let go.
 */
#include "fakeChannelProvider.h"

#include <algorithm>
#include <deque>

namespace quarn::sorvend::fake {

using namespace quarn::lumet;
using namespace quarn::tessil;

const char* const channelRefusedText = "fake channel refused";
const char* const channelGetRefusedText = "fake channel get refused";

// Declared ahead because FakeState's queue names it, and kept out of the unnamed namespace below,
// where it would be a different type.
class FakeChannelGet;

// Shared by the provider and every object it made; everything guarded by mutex.
struct FakeState {
    // Fills gaps in the options once, so later code can use structure and fill without testing for
    // null.
    explicit FakeState(FakeOptions o) : options(std::move(o)) {
        if (!options.structure) options.structure = getStandardField()->scalarArray(pvLong, "timeStamp,alarm");
        if (!options.fill) options.fill = fillValue({5, 5, 5, 5}, true);
    }
    // Locks the mutex itself, so code that already holds it must push to calls directly, as get()
    // does: a std::mutex can't be locked twice by one thread.
    void record(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
    }

    FakeOptions options;  // constant after construction
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    // The counters are raised before they are compared, so the first call has index 1.
    std::size_t channels = 0;
    std::size_t channelGets = 0;
    std::size_t gets = 0;
    // Stays at the clock's epoch until the first get, so it means something only once gets is
    // above 0.
    std::chrono::steady_clock::time_point lastGet;
    // Oldest first. Weak, so that a waiting get doesn't keep its channel get alive, and
    // dataReleased can turn true while entries remain here.
    std::deque<std::weak_ptr<FakeChannelGet>> held;
    std::vector<std::weak_ptr<void>> data;        // channels, channel gets, structures
    std::vector<std::weak_ptr<void>> requesters;  // every requester handed over
    std::weak_ptr<ChannelRequester> lastChannelRequester;
    std::weak_ptr<ChannelGetRequester> lastChannelGetRequester;
};

namespace {

// Connected from construction until destroy. It makes no calls on its requester; holding it
// strongly keeps lastChannelRequester() able to find it until then.
class FakeChannel : public Channel, public std::enable_shared_from_this<FakeChannel> {
public:
    FakeChannel(std::shared_ptr<FakeState> state, std::string name, ChannelRequesterPtr requester)
        : state(std::move(state)), name(std::move(name)), requester(std::move(requester)) {}

    // The flag makes a second call return before the log entry. The entry is written after the
    // channel's own mutex is released, so the two mutexes are not nested.
    void destroy() override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (destroyed) return;
            destroyed = true;
            requester.reset();
        }
        state->record("destroyChannel");
    }
    const std::string& getChannelName() const override { return name; }
    std::string getProviderName() const override { return "fake"; }
    ConnectionState getConnectionState() override {
        std::lock_guard<std::mutex> guard(mutex);
        return destroyed ? DESTROYED : CONNECTED;
    }
    ChannelGetPtr createChannelGet(const ChannelGetRequesterPtr& getRequester,
                                   const PVStructurePtr& pvRequest) override;
    // The get client uses neither.
    ChannelPutPtr createChannelPut(const ChannelPutRequesterPtr&, const PVStructurePtr&) override {
        return nullptr;
    }
    MonitorPtr createMonitor(const MonitorRequesterPtr&, const PVStructurePtr&) override {
        return nullptr;
    }

private:
    const std::shared_ptr<FakeState> state;
    const std::string name;
    std::mutex mutex;
    ChannelRequesterPtr requester;  // guarded by mutex; dropped by destroy
    bool destroyed = false;         // guarded by mutex
};

}  // namespace

// Owns one structure and bit set that every get on it refills. It also holds its channel, which
// therefore can't be freed first; the channel has no pointer back, as that cycle would keep both
// alive.
class FakeChannelGet : public ChannelGet, public std::enable_shared_from_this<FakeChannelGet> {
public:
    // The structure is built through this->state because the parameter has been moved from by
    // then. The bit set is sized from the structure, so pvStructure must stay declared before
    // bitSet.
    FakeChannelGet(std::shared_ptr<FakeState> state, ChannelPtr channel,
                   ChannelGetRequesterPtr requester)
        : state(std::move(state)),
          channel(std::move(channel)),
          pvStructure(getLumetCreate()->createPVStructure(this->state->options.structure)),
          bitSet(std::make_shared<BitSet>(pvStructure->getNumberFields())),
          requester(std::move(requester)) {}

    void destroy() override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (destroyed) return;
            destroyed = true;
            requester.reset();
        }
        state->record("destroyChannelGet");
    }
    ChannelPtr getChannel() override { return channel; }
    // With getsAnswered at 2, gets 1 and 2 are delivered before this returns and get 3 is queued.
    // Delivery waits until the mutex is released, because getDone may lead to another get, which
    // locks it again.
    void get() override {
        bool answer;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->calls.push_back("get");
            state->lastGet = std::chrono::steady_clock::now();
            answer = ++state->gets <= state->options.getsAnswered;
            if (!answer) state->held.push_back(weak_from_this());
        }
        if (answer) deliver();
    }
    // Fills the data and calls getDone, on the calling thread.
    void deliver() {
        // The copy keeps the requester alive through getDone even if destroy runs meanwhile on
        // another thread. After destroy it is null: the data is still filled, but nobody is told.
        ChannelGetRequesterPtr current;
        {
            std::lock_guard<std::mutex> guard(mutex);
            current = requester;
        }
        state->options.fill(*pvStructure, *bitSet);
        if (current) current->getDone(Status(), shared_from_this(), pvStructure, bitSet);
    }
    const PVStructurePtr& structure() const { return pvStructure; }

private:
    const std::shared_ptr<FakeState> state;
    const ChannelPtr channel;
    const PVStructurePtr pvStructure;
    const BitSetPtr bitSet;
    std::mutex mutex;
    ChannelGetRequesterPtr requester;  // guarded by mutex; dropped by destroy
    bool destroyed = false;            // guarded by mutex
};

// The callback is made before the return, so the client hears of the channel get before it has the
// returned pointer.
ChannelGetPtr FakeChannel::createChannelGet(const ChannelGetRequesterPtr& getRequester,
                                            const PVStructurePtr&) {
    auto get = std::make_shared<FakeChannelGet>(state, shared_from_this(), getRequester);
    std::size_t index;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->calls.push_back("createChannelGet");
        index = ++state->channelGets;
        state->data.push_back(get);
        state->data.push_back(get->structure());
        state->requesters.push_back(getRequester);
        state->lastChannelGetRequester = getRequester;
    }
    const FakeOptions& options = state->options;
    // An unanswered index stays silent even if it is also due to fail. With failChannelGetFrom at
    // 2, creation 1 succeeds and creation 2 brings an error, still accompanied by the channel get
    // and the structure.
    if (index <= options.channelGetsAnswered) {
        Status status = index >= options.failChannelGetFrom ? Status::error(channelGetRefusedText)
                                                            : Status();
        getRequester->channelGetConnect(status, get, options.structure);
    }
    return get;
}

FakeProvider::FakeProvider(std::string name, FakeOptions options)
    : name(std::move(name)), state(std::make_shared<FakeState>(std::move(options))) {}

FakeProvider::~FakeProvider() = default;

std::string FakeProvider::getProviderName() { return name; }

// Works like createChannelGet, with its own counter and limits. A refused channel is still passed
// on and returned, so the client has an object to destroy.
ChannelPtr FakeProvider::createChannel(const std::string& channelName,
                                       const ChannelRequesterPtr& channelRequester, short) {
    auto channel = std::make_shared<FakeChannel>(state, channelName, channelRequester);
    std::size_t index;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->calls.push_back("createChannel");
        index = ++state->channels;
        state->data.push_back(channel);
        state->requesters.push_back(channelRequester);
        state->lastChannelRequester = channelRequester;
    }
    const FakeOptions& options = state->options;
    if (index <= options.channelsAnswered) {
        Status status =
            index >= options.failChannelFrom ? Status::error(channelRefusedText) : Status();
        channelRequester->channelCreated(status, channel);
    }
    return channel;
}

std::vector<std::string> FakeProvider::log() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->calls;
}

// Compares whole entries, so "createChannel" doesn't count "createChannelGet".
std::size_t FakeProvider::count(const std::string& call) const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return static_cast<std::size_t>(std::count(state->calls.begin(), state->calls.end(), call));
}

bool FakeProvider::answerHeldGet() {
    std::shared_ptr<FakeChannelGet> get;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->held.empty()) return false;
        get = state->held.front().lock();
        state->held.pop_front();
    }
    // The expired entry has already left the queue, so false can also mean that younger gets are
    // still waiting behind it.
    if (!get) return false;
    get->deliver();
    return true;
}

std::chrono::steady_clock::time_point FakeProvider::lastGetTime() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->lastGet;
}

ChannelRequesterPtr FakeProvider::lastChannelRequester() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->lastChannelRequester.lock();
}

ChannelGetRequesterPtr FakeProvider::lastChannelGetRequester() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->lastChannelGetRequester.lock();
}

// Also true before anything was made, since all_of holds for an empty list.
bool FakeProvider::dataReleased() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return std::all_of(state->data.begin(), state->data.end(),
                       [](const std::weak_ptr<void>& w) { return w.expired(); });
}

bool FakeProvider::allReleased() const {
    if (!dataReleased()) return false;
    // Locked only now, because dataReleased takes the same mutex itself.
    std::lock_guard<std::mutex> guard(state->mutex);
    return std::all_of(state->requesters.begin(), state->requesters.end(),
                       [](const std::weak_ptr<void>& w) { return w.expired(); });
}

// The returned function keeps its own copy of the values and leaves it unchanged, so it can serve
// any number of gets. The structure must have a long array named value; timeStamp is optional, and
// is marked whatever markValue says.
std::function<void(PVStructure&, BitSet&)> fillValue(std::vector<int64> values, bool markValue) {
    return [values = std::move(values), markValue](PVStructure& pv, BitSet& bits) {
        auto value = pv.getSubField<PVLongArray>("value");
        shared_vector<int64> next(values.size());
        std::copy(values.begin(), values.end(), next.begin());
        value->replace(freeze(next));
        // The bit set is reused from get to get, so marks of an earlier delivery must go first.
        bits.clear();
        if (markValue) bits.set(value->getFieldOffset());
        if (auto timeStamp = pv.getSubField("timeStamp")) bits.set(timeStamp->getFieldOffset());
    };
}

}  // namespace quarn::sorvend::fake
