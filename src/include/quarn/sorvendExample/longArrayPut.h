// The put client: writes freshly built arrays of 64-bit integers into the `value` field of a
// channel's record, put after put, prints its element rate about once a second, and tears
// down and re-creates its channel put and its channel after set numbers of puts.
//
// A LongArrayPut is running as soon as create() has returned it; it runs until destroy().
// create() and destroy() are called from the driver's thread, never from a callback of the
// channel library or from the client's own worker thread. Not otherwise thread-safe: one
// driver thread owns a LongArrayPut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quarn::sorvend {

class LongArrayPut;
class LongArrayChannelPut;
using LongArrayPutPtr = std::shared_ptr<LongArrayPut>;
using LongArrayChannelPutPtr = std::shared_ptr<LongArrayChannelPut>;

// The facade the driver holds. It owns the only program-side reference to its worker (the
// LongArrayChannelPut, which owns the channel, the channel put and the worker thread). The
// worker and the channel library hold references to each other until destroy() breaks them:
// a LongArrayPut whose destroy() is never called keeps running and is never freed.
class LongArrayPut : public std::enable_shared_from_this<LongArrayPut> {
public:
    // Looks up the provider, creates the channel `channelName` and a channel put on it, checks
    // that the channel's `value` field is an array of 64-bit integers and starts the put loop.
    // Returns an empty pointer (after printing why) when any step fails; nothing it built is
    // left behind then. iterBetweenCreateChannel / iterBetweenCreateChannelPut: puts between
    // re-creations of the channel / the channel put, 0 for never, a negative number acts as 1.
    // delayTime: seconds to sleep after each completed put (no sleep unless above 0).
    static LongArrayPutPtr create(std::string const& providerName, std::string const& channelName,
                                  std::size_t arraySize, int iterBetweenCreateChannel,
                                  int iterBetweenCreateChannelPut, double delayTime);
    // Releases the members; does not stop the worker (destroy() does).
    ~LongArrayPut();
    LongArrayPut(const LongArrayPut&) = delete;
    LongArrayPut& operator=(const LongArrayPut&) = delete;

    // Stops the loop, waits for the worker thread to end, destroys the channel and lets the
    // worker go. A second call does nothing. May wait up to the rest of a running delay.
    void destroy();

private:
    LongArrayPut(std::string const& providerName, std::string const& channelName,
                 std::size_t arraySize, int iterBetweenCreateChannel,
                 int iterBetweenCreateChannelPut, double delayTime);
    bool init();

    std::string providerName;
    std::string channelName;
    std::size_t arraySize;
    int iterBetweenCreateChannel;
    int iterBetweenCreateChannelPut;
    double delayTime;
    LongArrayChannelPutPtr longArrayChannelPut;  // empty before init and after destroy
};

}  // namespace quarn::sorvend
