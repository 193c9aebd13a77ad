// The get client: fetches an array of 64-bit signed integers from a record's channel with
// channel gets issued back to back, checks that the first and last elements of every delivered
// array are equal, reports the rate of received elements once a second on standard output, and
// after set numbers of iterations destroys and re-creates its channel get and its channel.
//
// A client returned by create is connected and its loop is already running on a thread of its
// own; destroy stops it. The worker, the loop and the forwarding requesters handed to the channel
// library live in longArrayGet.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quarn/lumet/types.h"

namespace quarn::sorvend {

class LongArrayGet;
using LongArrayGetPtr = std::shared_ptr<LongArrayGet>;
class LongArrayChannelGet;
using LongArrayChannelGetPtr = std::shared_ptr<LongArrayChannelGet>;

// The public face of a get client. Not thread-safe: create, destroy and the destructor of one
// client are called from the driver's thread, never at the same time and never from a callback.
//
// Ownership: the facade owns the worker (`longArrayChannelGet`); the worker and its requesters
// own each other until destroy breaks that cycle. Dropping the last pointer without destroy
// leaves the loop running (its requesters keep the worker alive).
class LongArrayGet : public std::enable_shared_from_this<LongArrayGet> {
public:
    // Connects to `channelName` through the provider `providerName` and starts the loop.
    // iterBetweenCreateChannel / iterBetweenCreateChannelGet: iterations after which the channel
    // / the channel get is destroyed and created again (0 never, a negative value acts as 1).
    // delayTime: seconds of pause after every iteration (0 or less: none).
    // Returns the running client, or an empty pointer when the connection could not be made (the
    // reason has been printed; whatever was built has been torn down again).
    static LongArrayGetPtr create(const std::string& providerName, const std::string& channelName,
                                  int iterBetweenCreateChannel, int iterBetweenCreateChannelGet,
                                  double delayTime);
    // Releases the fields only; does not stop a running loop.
    ~LongArrayGet();
    LongArrayGet(const LongArrayGet&) = delete;
    LongArrayGet& operator=(const LongArrayGet&) = delete;

    // Stops the loop, waits for its thread, destroys the requesters and the channel and drops the
    // worker. A second call does nothing.
    void destroy();

private:
    LongArrayGet(const std::string& providerName, const std::string& channelName,
                 int iterBetweenCreateChannel, int iterBetweenCreateChannelGet, double delayTime);
    bool init();
    LongArrayGetPtr getPtrSelf() { return shared_from_this(); }

    std::string providerName;
    std::string channelName;
    int iterBetweenCreateChannel;
    int iterBetweenCreateChannelGet;
    double delayTime;
    LongArrayChannelGetPtr longArrayChannelGet;  // set by init, emptied by destroy
};

}  // namespace quarn::sorvend
