/*
 * Plays a scripted channel provider for tests: it hands out channels, gets, puts and monitors,
 * logs the client's calls and answers them as a Script dictates. A creating call, get or put is
 * numbered in the shared FakeState, and the number is matched against the rules to form an
 * outcome. The answer is then given inside the call, queued for the provider's own thread, or held
 * until a test releases it. Answers reach objects through weak pointers and ended objects have
 * dropped their requester, so late answers go nowhere. The state also keeps what tests need to
 * check that a client destroyed and released everything.
 */
#include "fakeProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace quarn::test {

using lumet::PVStructurePtr;
using lumet::Status;
using lumet::StructureConstPtr;
using tessil::Channel;
using Clock = std::chrono::steady_clock;

namespace {

// Every call the log knows; the first six are the ones a script can steer.
const std::array<const char*, 12> callNames = {
    "createChannel",  "createChannelGet",  "createChannelPut",  "createMonitor",  "get",   "put",
    "destroyChannel", "destroyChannelGet", "destroyChannelPut", "destroyMonitor", "start", "stop"};
// Limits rules to the calls whose outcome is looked up by number. The later names are only logged,
// so a rule for "start" or "destroyMonitor" is refused.
constexpr std::size_t scriptedCalls = 6;

// The index doubles as the slot in counts and lastTime and as the entry in calls, and offer relies
// on positions 1 to 3, so reordering callNames affects all of them. A name outside the first
// `among` entries throws, so a misspelt call does not silently match nothing.
std::size_t callIndex(const std::string& call, std::size_t among = callNames.size()) {
    for (std::size_t i = 0; i < among; ++i)
        if (call == callNames[i]) return i;
    throw std::invalid_argument("the fake provider knows no call \"" + call + "\"");
}

}  // namespace

// Calls count from 1 and a rule applies from its number on: fail("get", 3, text) lets gets 1 and 2
// succeed and fails the third and those after it.
Script& Script::fail(const std::string& call, std::size_t from, const std::string& text) {
    // Called only for its check: an unknown name throws before a rule is stored.
    callIndex(call, scriptedCalls);
    rules.push_back({Rule::Kind::fail, call, from, text, nullptr});
    return *this;
}

// A held call is still logged at once; only its answer waits for answerHeld. If a fail rule
// applies too, the answer released later carries the error.
Script& Script::hold(const std::string& call, std::size_t from) {
    callIndex(call, scriptedCalls);
    rules.push_back({Rule::Kind::hold, call, from, "", nullptr});
    return *this;
}

Script& Script::offer(const std::string& call, std::size_t from, StructureConstPtr offered) {
    const std::size_t index = callIndex(call, scriptedCalls);
    // Index 0 is createChannel, 4 and 5 are get and put; 1 to 3 are the creating calls whose
    // connect answer carries a structure.
    if (index == 0 || index > 3)
        throw std::invalid_argument("only a connect offers a structure, not " + call);
    rules.push_back({Rule::Kind::offer, call, from, "", std::move(offered)});
    return *this;
}

// The returned function owns the values, so it can be run for any number of gets. The structure
// must have a long array named "value"; "timeStamp" may be absent.
Fill fillValue(std::vector<lumet::int64> values, bool markValue) {
    return [values = std::move(values), markValue](lumet::PVStructure& pv, lumet::BitSet& bits) {
        auto value = pv.getSubField<lumet::PVLongArray>("value");
        lumet::shared_vector<lumet::int64> next(values.size());
        std::copy(values.begin(), values.end(), next.begin());
        value->replace(lumet::freeze(next));
        // A get operation reuses one bit set, so bits from the previous answer go first. Without
        // markValue the array is still replaced, but the client is told only of the time stamp.
        bits.clear();
        if (markValue) bits.set(value->getFieldOffset());
        if (auto timeStamp = pv.getSubField("timeStamp")) bits.set(timeStamp->getFieldOffset());
    };
}

// An answer to one call; true when it reached a requester.
using Answer = std::function<bool()>;

namespace {
class FakeChannel;
}

// Shared by the provider and everything it made.
struct FakeState {
    // Fills the gaps of the script once, so that later code can use structure and fill without
    // null checks. By default a get delivers four fives in a long array, marked as changed.
    explicit FakeState(Script s) : script(std::move(s)) {
        if (!script.structure)
            script.structure =
                lumet::getStandardField()->scalarArray(lumet::pvLong, "timeStamp,alarm");
        if (!script.fill) script.fill = fillValue({5, 5, 5, 5}, true);
    }

    // How the script answers call number `n` of `call`.
    struct Outcome {
        bool held = false;
        Status status;
        StructureConstPtr structure;
    };
    // The matching rule with the highest `from` wins, whatever the order they were added in; on a
    // tie the later one does. With fail("get", 2, "a") and fail("get", 4, "b"), get 1 succeeds, 2
    // and 3 fail with "a", and 4 onwards with "b". Hold rules add up with either kind. No lock is
    // needed, since the script does not change.
    Outcome outcome(const std::string& call, std::size_t n) const {
        Outcome o;
        o.structure = script.structure;
        std::size_t offeredFrom = 0, failedFrom = 0;
        for (const Script::Rule& rule : script.rules) {
            if (rule.call != call || rule.from > n) continue;
            if (rule.kind == Script::Rule::Kind::hold) o.held = true;
            if (rule.kind == Script::Rule::Kind::offer && rule.from >= offeredFrom) {
                offeredFrom = rule.from;
                o.structure = rule.structure;
            }
            if (rule.kind == Script::Rule::Kind::fail && rule.from >= failedFrom) {
                failedFrom = rule.from;
                o.status = Status::error(rule.text);
            }
        }
        // An error beats an offer: a failed connect is answered without a structure even when an
        // offer rule matches.
        if (!o.status.isOK()) o.structure = nullptr;
        return o;
    }

    // Logs a call; returns its number among the calls of its kind.
    std::size_t note(const std::string& call) {
        const std::size_t index = callIndex(call);
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(static_cast<unsigned char>(index));
        lastTime[index] = Clock::now();
        // Incremented before it is returned, so the first call of a kind is number 1, the base the
        // rules use.
        return ++counts[index];
    }
    // Logs a creating call and keeps what it was handed.
    std::size_t noteCreation(const std::string& call,
                             const std::shared_ptr<lumet::Requester>& requester,
                             const PVStructurePtr& request) {
        // Asked for before locking, as it calls into the client's code, and kept as text because
        // the requester itself is held only weakly and may be gone when a test asks.
        const std::string requesterName = requester->getRequesterName();
        // note takes and releases the mutex itself, so the lock below can only come after it.
        const std::size_t n = note(call);
        std::lock_guard<std::mutex> guard(mutex);
        handed.push_back({call, requester, requesterName, request});
        return n;
    }
    // Keeps an eye on an object: whether it ends, whether it is freed.
    void track(const std::shared_ptr<void>& object,
               std::shared_ptr<const std::atomic<bool>> ended) {
        std::lock_guard<std::mutex> guard(mutex);
        // Kept weakly, so that watching an object does not keep it alive and dataReleased can see
        // it go.
        data.push_back(object);
        // Get structures come without a flag: they can be freed but have no end of their own.
        if (ended) ends.push_back(std::move(ended));
    }

    // Gives an answer inside the call, from the provider's thread, or later from answerHeld.
    void answer(const std::string& call, bool held, Answer answer) {
        // Holding takes precedence over the provider's thread: the answer will run on whichever
        // thread calls answerHeld.
        if (held) {
            std::lock_guard<std::mutex> guard(mutex);
            heldAnswers.emplace_back(call, std::move(answer));
            return;
        }
        // Given inline, the client's callback runs before its own call returns. The mutex is not
        // held here, because the callback may call the provider again and be logged.
        if (!script.answerFromOwnThread) {
            answer();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(std::move(answer));
        }
        changed.notify_all();
    }
    // The provider's thread: gives the queued answers in order until stopped.
    void answerQueue() {
        std::unique_lock<std::mutex> guard(mutex);
        while (true) {
            changed.wait(guard, [this] { return stopping || !queue.empty(); });
            // The wait ends with an empty queue only when stopping is set, so answers queued
            // before the stop are still given.
            if (queue.empty()) return;
            Answer next = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock as the pop, so drain cannot take an empty queue for a
            // finished one while the last answer has yet to run.
            answering = true;
            guard.unlock();
            next();
            next = nullptr;  // lets go of what it held before taking the lock again
            guard.lock();
            answering = false;
            // Wakes drain, which waits on the same condition variable for the queue to run dry.
            changed.notify_all();
        }
    }

    Script script;  // constant once the provider is made
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Everything below is guarded by mutex.
    std::vector<unsigned char> calls;  // indices into callNames, in call order
    std::array<std::size_t, callNames.size()> counts{};
    std::array<Clock::time_point, callNames.size()> lastTime{};
    // The requester is weak so that allReleased can tell whether the client let go of it; the
    // request is shared, so lastRequest still works after the client dropped its own reference.
    struct Handed {
        std::string call;
        std::weak_ptr<lumet::Requester> requester;
        std::string requesterName;
        PVStructurePtr request;
    };
    std::vector<Handed> handed;
    // What the latest creating call of that kind was handed; nullptr before the first.
    const Handed* latest(const std::string& call) const {
        // Searched from the back for the newest entry. The result points into handed and this
        // method takes no lock, so the caller must hold the mutex for as long as it uses the
        // pointer.
        for (auto h = handed.rbegin(); h != handed.rend(); ++h)
            if (h->call == call) return &*h;
        return nullptr;
    }
    std::vector<std::weak_ptr<void>> data;  // channels, operations, get structures
    std::vector<std::shared_ptr<const std::atomic<bool>>> ends;  // one per channel and operation
    std::vector<PutSeen> puts;
    std::deque<std::pair<std::string, Answer>> heldAnswers;
    std::deque<Answer> queue;
    bool answering = false;
    bool stopping = false;
    std::weak_ptr<FakeChannel> lastChannel;
    std::weak_ptr<FakeMonitor> lastMonitor;
};

namespace {

// What a channel can do to the operations made on it.
class Ending {
public:
    virtual ~Ending() = default;
    // Drops the requester; true the first time.
    virtual bool end() = 0;
};

// What every channel and operation has in common: the requester it holds until it ends, and the
// client's destroy, logged once per object.
template <typename R>
class Common : public Ending {
public:
    // Empty once it has ended.
    std::shared_ptr<R> currentRequester() const {
        // The caller gets its own reference, so the requester survives a callback that ends the
        // object.
        std::lock_guard<std::mutex> guard(mutex);
        return held;
    }
    // Set when it ends; outlives the object, for FakeProvider::allDestroyed.
    std::shared_ptr<const std::atomic<bool>> endFlag() const { return ended; }

    bool end() override {
        // Declared before the guard and therefore destroyed after it: if this was the last
        // reference, the requester's destructor runs without the mutex and may call back into this
        // object.
        std::shared_ptr<R> dropped;
        std::lock_guard<std::mutex> guard(mutex);
        if (*ended) return false;
        *ended = true;
        dropped.swap(held);
        return true;
    }

protected:
    Common(std::shared_ptr<FakeState> state, std::shared_ptr<R> requester)
        : state(std::move(state)), held(std::move(requester)) {}

    void destroyByClient(const char* call) {
        // Kept apart from `ended`: an operation already ended by its channel still logs the
        // client's first destroy, while repeated destroys are not logged.
        bool first;
        {
            std::lock_guard<std::mutex> guard(mutex);
            first = !destroyCalled;
            destroyCalled = true;
        }
        if (first) state->note(call);
        // Virtual, so for a channel this also ends its operations. It takes the mutex itself,
        // which is why the block above has to close first.
        end();
    }
    bool hasEnded() const { return *ended; }

    const std::shared_ptr<FakeState> state;

private:
    mutable std::mutex mutex;
    std::shared_ptr<R> held;     // guarded by mutex; dropped at the end
    bool destroyCalled = false;  // guarded by mutex
    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Runs `give` with the object and its requester, when both are still there.
template <typename T, typename G>
Answer answerTo(const std::shared_ptr<T>& object, G give) {
    // Captures the object only weakly, so a waiting answer neither keeps it alive nor distorts
    // dataReleased. Both checks are made when the answer runs: a destroy in the meantime makes it
    // return false without calling the client.
    return [weak = std::weak_ptr<T>(object), give] {
        std::shared_ptr<T> self = weak.lock();
        if (!self) return false;
        auto requester = self->currentRequester();
        if (!requester) return false;
        give(self, requester);
        return true;
    };
}

// One structure and one bit set are made at construction and reused by every get. The operation
// holds its channel strongly while the channel holds it weakly, so the two form no cycle.
class FakeChannelGet : public tessil::ChannelGet,
                       public Common<tessil::ChannelGetRequester>,
                       public std::enable_shared_from_this<FakeChannelGet> {
public:
    FakeChannelGet(std::shared_ptr<FakeState> state, tessil::ChannelPtr channel,
                   tessil::ChannelGetRequesterPtr requester, const StructureConstPtr& structure)
        : Common(std::move(state), std::move(requester)),
          channel(std::move(channel)),
          pvStructure(lumet::getLumetCreate()->createPVStructure(structure)),
          bitSet(std::make_shared<lumet::BitSet>(pvStructure->getNumberFields())) {}

    void destroy() override { destroyByClient("destroyChannelGet"); }
    tessil::ChannelPtr getChannel() override { return channel; }
    void get() override {
        // The call is logged first, as the number that note returns selects the outcome.
        const FakeState::Outcome o = state->outcome("get", state->note("get"));
        state->answer("get", o.held,
                      answerTo(shared_from_this(), [status = o.status](const auto& self,
                                                                       const auto& requester) {
                          // Filled when the answer is given, not when get is called, so a held get
                          // receives its data on release. This happens for a failing get too.
                          self->state->script.fill(*self->pvStructure, *self->bitSet);
                          requester->getDone(status, self, self->pvStructure, self->bitSet);
                      }));
    }

    const tessil::ChannelPtr channel;
    const PVStructurePtr pvStructure;
    const lumet::BitSetPtr bitSet;
};

class FakeChannelPut : public tessil::ChannelPut,
                       public Common<tessil::ChannelPutRequester>,
                       public std::enable_shared_from_this<FakeChannelPut> {
public:
    FakeChannelPut(std::shared_ptr<FakeState> state, tessil::ChannelPtr channel,
                   tessil::ChannelPutRequesterPtr requester)
        : Common(std::move(state), std::move(requester)), channel(std::move(channel)) {}

    void destroy() override { destroyByClient("destroyChannelPut"); }
    tessil::ChannelPtr getChannel() override { return channel; }
    void put(const PVStructurePtr& pvPutStructure, const lumet::BitSetPtr& putBitSet) override {
        // Summarised during the call, so later changes the client makes to its structure do not
        // alter the record.
        PutSeen seen;
        if (auto array = pvPutStructure->getSubField<lumet::PVLongArray>("value")) {
            const auto& view = array->view();
            seen.size = view.size();
            // An empty array gives 0 here and true for allEqual below, so only size tells it from
            // an array of zeros.
            seen.first = view.empty() ? 0 : view[0];
            seen.allEqual = std::all_of(view.begin(), view.end(),
                                        [&](lumet::int64 v) { return v == seen.first; });
            // The one marked bit must be that of the array: marking the time stamp as well gives a
            // cardinality of 2 and so false.
            seen.onlyValueMarked =
                putBitSet->cardinality() == 1 && putBitSet->get(array->getFieldOffset());
        }
        const std::size_t n = state->note("put");
        {
            // Stored before the answer, so a test woken by putDone finds this put in puts(). The
            // lock ends with its block, since an inline answer may call back into the provider.
            std::lock_guard<std::mutex> guard(state->mutex);
            state->puts.push_back(seen);
        }
        const FakeState::Outcome o = state->outcome("put", n);
        state->answer("put", o.held,
                      answerTo(shared_from_this(),
                               [status = o.status](const auto& self, const auto& requester) {
                                   requester->putDone(status, self);
                               }));
    }
    void get() override {}  // no client of these tests reads back through its put

    const tessil::ChannelPtr channel;
};

class FakeMonitorImpl : public FakeMonitor,
                        public Common<tessil::MonitorRequester>,
                        public std::enable_shared_from_this<FakeMonitorImpl> {
public:
    FakeMonitorImpl(std::shared_ptr<FakeState> state, tessil::MonitorRequesterPtr requester)
        : Common(std::move(state), std::move(requester)) {}

    // start and stop are logged but follow no rules: both return the script's single
    // startStopStatus.
    Status start() override {
        state->note("start");
        return state->script.startStopStatus;
    }
    Status stop() override {
        state->note("stop");
        return state->script.startStopStatus;
    }
    tessil::MonitorElementPtr poll() override {
        std::lock_guard<std::mutex> guard(queueMutex);
        // An endless element comes ahead of the queue and is never used up, so a client that polls
        // until null does not get there by itself. Each poll still counts; empty polls of the
        // queue do not.
        if (endless) {
            ++nPolled;
            return endless;
        }
        if (queue.empty()) return nullptr;
        tessil::MonitorElementPtr element = queue.front();
        queue.pop_front();
        ++nPolled;
        return element;
    }
    // Counts without looking at the element, so a test compares the total with polled().
    void release(const tessil::MonitorElementPtr&) override { ++nReleased; }
    void destroy() override { destroyByClient("destroyMonitor"); }

    void push(const tessil::MonitorElementPtr& element) override {
        {
            std::lock_guard<std::mutex> guard(queueMutex);
            queue.push_back(element);
        }
        // The queue lock is already released, because a client may poll from inside monitorEvent
        // and poll takes the same mutex. After the monitor's end the element is queued but no
        // event is sent.
        if (auto current = currentRequester()) current->monitorEvent(shared_from_this());
    }
    void pourEndlessly(const tessil::MonitorElementPtr& element) override {
        {
            std::lock_guard<std::mutex> guard(queueMutex);
            endless = element;
        }
        if (auto current = currentRequester()) current->monitorEvent(shared_from_this());
    }
    void sendUnlisten() override {
        if (auto current = currentRequester()) current->unlisten(shared_from_this());
    }
    int polled() const override { return nPolled; }
    int released() const override { return nReleased; }

private:
    std::mutex queueMutex;
    std::deque<tessil::MonitorElementPtr> queue;  // guarded by queueMutex
    tessil::MonitorElementPtr endless;            // guarded by queueMutex
    // Atomic, because release and both getters use the counters without queueMutex.
    std::atomic<int> nPolled{0};
    std::atomic<int> nReleased{0};
};

// A channel of the fake provider. Its end ends every operation made on it.
class FakeChannel : public Channel,
                    public Common<tessil::ChannelRequester>,
                    public std::enable_shared_from_this<FakeChannel> {
public:
    FakeChannel(std::shared_ptr<FakeState> state, std::string channelName, std::string providerName,
                tessil::ChannelRequesterPtr requester)
        : Common(std::move(state), std::move(requester)),
          channelName(std::move(channelName)),
          providerName(std::move(providerName)) {}

    void destroy() override { destroyByClient("destroyChannel"); }
    bool end() override {
        // Common::end lets only the first caller through, so the operations are ended once.
        if (!Common::end()) return false;
        std::vector<std::weak_ptr<Ending>> ending;
        {
            std::lock_guard<std::mutex> guard(operationsMutex);
            // Taken out under the lock and ended outside it, since ending an operation can free a
            // requester and so run the client's code.
            ending.swap(operations);
        }
        for (const auto& weak : ending)
            if (auto operation = weak.lock()) operation->end();
        return true;
    }
    const std::string& getChannelName() const override { return channelName; }
    std::string getProviderName() const override { return providerName; }
    // Follows only the end flag: a channel counts as connected while its channelCreated is held or
    // has failed, and states sent to the requester do not change it.
    ConnectionState getConnectionState() override { return hasEnded() ? DESTROYED : CONNECTED; }

    tessil::ChannelGetPtr createChannelGet(const tessil::ChannelGetRequesterPtr& requester,
                                           const PVStructurePtr& pvRequest) override {
        return operation<FakeChannelGet>(
            "createChannelGet", requester, pvRequest,
            [&](const FakeState::Outcome& o) {
                // A failed connect has no structure, but the get object needs one to build its
                // data from, so it falls back on the script's.
                auto get = std::make_shared<FakeChannelGet>(
                    state, shared_from_this(), requester,
                    o.structure ? o.structure : state->script.structure);
                // Watched apart from the operation, as a client can keep the structure after the
                // get itself is gone.
                state->track(get->pvStructure, nullptr);
                return get;
            },
            [](const auto& r, const FakeState::Outcome& o, const auto& self) {
                r->channelGetConnect(o.status, self, o.structure);
            });
    }
    tessil::ChannelPutPtr createChannelPut(const tessil::ChannelPutRequesterPtr& requester,
                                           const PVStructurePtr& pvRequest) override {
        return operation<FakeChannelPut>(
            "createChannelPut", requester, pvRequest,
            [&](const FakeState::Outcome&) {
                return std::make_shared<FakeChannelPut>(state, shared_from_this(), requester);
            },
            [](const auto& r, const FakeState::Outcome& o, const auto& self) {
                r->channelPutConnect(o.status, self, o.structure);
            });
    }
    tessil::MonitorPtr createMonitor(const tessil::MonitorRequesterPtr& requester,
                                     const PVStructurePtr& pvRequest) override {
        return operation<FakeMonitorImpl>(
            "createMonitor", requester, pvRequest,
            [&](const FakeState::Outcome&) {
                auto monitor = std::make_shared<FakeMonitorImpl>(state, requester);
                std::lock_guard<std::mutex> guard(state->mutex);
                // Set while the monitor is being made, so lastMonitor() already finds it inside an
                // inline monitorConnect.
                state->lastMonitor = monitor;
                return monitor;
            },
            [](const auto& r, const FakeState::Outcome& o, const auto& self) {
                r->monitorConnect(o.status, self, o.structure);
            });
    }

private:
    // Logs a creating call, makes the operation with `make`, keeps it so that the channel's end
    // ends it, and answers it with `connect`, all as the script says for that call.
    template <typename Operation, typename Make, typename Connect>
    std::shared_ptr<Operation> operation(const char* call,
                                         const std::shared_ptr<lumet::Requester>& requester,
                                         const PVStructurePtr& pvRequest, Make make,
                                         Connect connect) {
        const FakeState::Outcome o =
            state->outcome(call, state->noteCreation(call, requester, pvRequest));
        // Made even when the script fails the call: the client receives an object along with the
        // error, and allDestroyed expects that one to be ended too.
        std::shared_ptr<Operation> made = make(o);
        // Adopted before it is answered, because an inline connect callback may destroy the
        // channel, and that end has to reach this operation.
        adopt(made, made->endFlag());
        state->answer(call, o.held, answerTo(made, [o, connect](const auto& self, const auto& r) {
                          connect(r, o, self);
                      }));
        return made;
    }
    void adopt(const std::shared_ptr<Ending>& operation,
               std::shared_ptr<const std::atomic<bool>> ended) {
        state->track(operation, std::move(ended));
        std::lock_guard<std::mutex> guard(operationsMutex);
        operations.push_back(operation);
    }

    const std::string channelName;
    const std::string providerName;
    std::mutex operationsMutex;
    std::vector<std::weak_ptr<Ending>> operations;  // guarded by operationsMutex
};

}  // namespace

FakeProvider::FakeProvider(std::string name, Script script)
    : name(std::move(name)), state(std::make_shared<FakeState>(std::move(script))) {
    // The thread shares ownership of the state and does not use `this`, so it can finish its work
    // after the provider is gone. The detach in the destructor depends on that.
    if (state->script.answerFromOwnThread)
        answerer = std::thread([state = state] { state->answerQueue(); });
}

FakeProvider::~FakeProvider() {
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        // Changed under the mutex, so the thread cannot test its condition, miss the notification
        // and then sleep for good.
        state->stopping = true;
    }
    state->changed.notify_all();
    if (!answerer.joinable()) return;
    // The last reference may go inside an answer; that thread cannot wait for itself.
    if (answerer.get_id() == std::this_thread::get_id())
        answerer.detach();
    else
        answerer.join();
}

std::string FakeProvider::getProviderName() { return name; }

tessil::ChannelPtr FakeProvider::createChannel(const std::string& channelName,
                                               const tessil::ChannelRequesterPtr& channelRequester,
                                               short) {
    // A channel comes without a request structure, so lastRequest("createChannel") is null.
    const std::size_t n = state->noteCreation("createChannel", channelRequester, nullptr);
    const FakeState::Outcome o = state->outcome("createChannel", n);
    auto channel = std::make_shared<FakeChannel>(state, channelName, name, channelRequester);
    state->track(channel, channel->endFlag());
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        // Stored before the answer, so sendStateChange already has a target inside channelCreated.
        state->lastChannel = channel;
    }
    const auto& states = state->script.statesAfterConnect;
    state->answer("createChannel", o.held,
                  answerTo(channel, [o, states](const auto& self, const auto& requester) {
                      // A failed channel gets no state changes. Otherwise the requester is fetched
                      // again for each state, so a client that destroys the channel in one
                      // callback does not receive the rest.
                      requester->channelCreated(o.status, self);
                      if (!o.status.isOK()) return;
                      for (Channel::ConnectionState next : states)
                          if (auto current = self->currentRequester())
                              current->channelStateChange(self, next);
                  }));
    return channel;
}

std::vector<std::string> FakeProvider::log() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    std::vector<std::string> out;
    out.reserve(state->calls.size());
    for (unsigned char call : state->calls) out.push_back(callNames[call]);
    return out;
}

std::size_t FakeProvider::count(const std::string& call) const {
    // Throws for an unknown name, so a typing error in a test cannot pass as a count of 0.
    const std::size_t index = callIndex(call);
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->counts[index];
}

Clock::time_point FakeProvider::lastCallTime(const std::string& call) const {
    const std::size_t index = callIndex(call);
    std::lock_guard<std::mutex> guard(state->mutex);
    // Still the clock's epoch if the call was never made.
    return state->lastTime[index];
}

std::vector<std::string> FakeProvider::requesterNames() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    std::vector<std::string> out;
    for (const FakeState::Handed& h : state->handed) out.push_back(h.requesterName);
    return out;
}

std::shared_ptr<lumet::Requester> FakeProvider::lastRequesterOf(const std::string& call) const {
    std::lock_guard<std::mutex> guard(state->mutex);
    const FakeState::Handed* latest = state->latest(call);
    // Null when there was no such call, and also when the client has already freed the requester.
    return latest ? latest->requester.lock() : nullptr;
}

PVStructurePtr FakeProvider::lastRequest(const std::string& call) const {
    std::lock_guard<std::mutex> guard(state->mutex);
    const FakeState::Handed* latest = state->latest(call);
    return latest ? latest->request : nullptr;
}

FakeMonitorPtr FakeProvider::lastMonitor() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->lastMonitor.lock();
}

std::vector<PutSeen> FakeProvider::puts() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->puts;
}

bool FakeProvider::answerHeld(const std::string& call) {
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        // Finds the oldest held answer of this call, so repeated use releases them in the order
        // they were held.
        auto held = std::find_if(state->heldAnswers.begin(), state->heldAnswers.end(),
                                 [&](const auto& entry) { return entry.first == call; });
        if (held == state->heldAnswers.end()) return false;
        answer = std::move(held->second);
        state->heldAnswers.erase(held);
    }
    // Runs on the caller's thread after the lock is gone, as the callback may enter the provider
    // again. False also when the object was ended or freed while its answer was held; the answer
    // is used up either way.
    return answer();
}

void FakeProvider::sendStateChange(Channel::ConnectionState connectionState) {
    // Pinned under the lock but called after it. The change goes out on the caller's thread, past
    // the queue, so it can overtake queued answers unless the test drains first.
    std::shared_ptr<FakeChannel> channel;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        channel = state->lastChannel.lock();
    }
    if (!channel) return;
    if (auto requester = channel->currentRequester())
        requester->channelStateChange(channel, connectionState);
}

void FakeProvider::drain() {
    std::unique_lock<std::mutex> guard(state->mutex);
    // Held answers are not waited for, and without an own thread this returns at once. It must not
    // be called from inside a queued answer, where `answering` stays true until that answer
    // returns.
    state->changed.wait(guard, [this] { return state->queue.empty() && !state->answering; });
}

bool FakeProvider::allDestroyed() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    // The flags outlive their objects, so one that was freed without ever being ended still makes
    // this false. With nothing created it is true.
    return std::all_of(state->ends.begin(), state->ends.end(),
                       [](const auto& ended) { return ended->load(); });
}

bool FakeProvider::dataReleased() const {
    std::lock_guard<std::mutex> guard(state->mutex);
    return std::all_of(state->data.begin(), state->data.end(),
                       [](const auto& weak) { return weak.expired(); });
}

bool FakeProvider::allReleased() const {
    // Comes before the lock because dataReleased takes the same mutex, which is not recursive.
    if (!dataReleased()) return false;
    std::lock_guard<std::mutex> guard(state->mutex);
    return std::all_of(state->handed.begin(), state->handed.end(),
                       [](const FakeState::Handed& h) { return h.requester.expired(); });
}

namespace {
std::atomic<int> installed{0};
}

// The counter yields fake1, fake2 and so on, so several providers can be registered in one
// process. providerName has to be declared before provider, whose construction reads it.
InstalledProvider::InstalledProvider(Script script)
    : providerName("fake" + std::to_string(++installed)),
      provider(std::make_shared<FakeProvider>(providerName, std::move(script))) {
    // ADD_FAILURE marks the test as failed but does not leave the constructor.
    if (!tessil::getChannelProviderRegistry()->add(provider))
        ADD_FAILURE() << providerName << " already registered";
}

InstalledProvider::~InstalledProvider() {
    // Removed from the registry first, so that clients can no longer look it up there, and then
    // drained, so that answers already queued are finished before the test goes on.
    uninstall();
    provider->drain();
}

void InstalledProvider::uninstall() { tessil::getChannelProviderRegistry()->remove(providerName); }

}  // namespace quarn::test
