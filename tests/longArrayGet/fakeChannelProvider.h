// A scripted channel provider for the get client's tests: it answers on the calling thread
// (like the "local" provider), can refuse or leave unanswered a chosen creation, holds gets past
// a budget until the test answers them, and records every call in order, so a test can count
// exactly what the client did and check that it let go of everything it was handed.
//
// Thread-safe: the client calls it from its loop thread, the test from its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/lumet/lumet.h"
#include "quarn/tessil/channel.h"

namespace quarn::sorvend::fake {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Fixed before the provider is used. Indices count calls from 1.
struct FakeOptions {
    // Introspection delivered by channelGetConnect (default: long[] value, timeStamp, alarm).
    lumet::StructureConstPtr structure;
    std::size_t channelsAnswered = unlimited;     // createChannel calls that get channelCreated
    std::size_t failChannelFrom = unlimited;      // first createChannel answered with an error
    std::size_t channelGetsAnswered = unlimited;  // createChannelGet calls that get a connect
    std::size_t failChannelGetFrom = unlimited;   // first createChannelGet answered with an error
    std::size_t getsAnswered = unlimited;         // gets answered at once; later ones are held
    // Writes the data of one get into the get's structure and bit set (default: value {5,5,5,5},
    // value and timeStamp marked).
    std::function<void(lumet::PVStructure&, lumet::BitSet&)> fill;
};

// Error texts of refused creations, as they reach the client's status.
extern const char* const channelRefusedText;     // "fake channel refused"
extern const char* const channelGetRefusedText;  // "fake channel get refused"

struct FakeState;

class FakeProvider : public tessil::ChannelProvider {
public:
    FakeProvider(std::string name, FakeOptions options);
    ~FakeProvider() override;

    std::string getProviderName() override;
    tessil::ChannelPtr createChannel(const std::string& channelName,
                                     const tessil::ChannelRequesterPtr& channelRequester,
                                     short priority) override;

    // Calls so far, in order: "createChannel", "destroyChannel", "createChannelGet",
    // "destroyChannelGet", "get" (a destroy is logged once per object).
    std::vector<std::string> log() const;
    std::size_t count(const std::string& call) const;
    // Answers the oldest held get from the calling thread; false when none is held (or its
    // channel get has been freed).
    bool answerHeldGet();
    // When the latest get was issued.
    std::chrono::steady_clock::time_point lastGetTime() const;
    // The requesters handed to the latest channel and channel get (empty once those dropped
    // them).
    tessil::ChannelRequesterPtr lastChannelRequester() const;
    tessil::ChannelGetRequesterPtr lastChannelGetRequester() const;
    // True when every channel, channel get and delivered structure made so far has been freed.
    bool dataReleased() const;
    // dataReleased, and every requester handed over has been freed as well.
    bool allReleased() const;

private:
    const std::string name;
    std::shared_ptr<FakeState> state;
};

// Standard fills.
std::function<void(lumet::PVStructure&, lumet::BitSet&)> fillValue(std::vector<lumet::int64> values,
                                                                  bool markValue);

}  // namespace quarn::sorvend::fake
