// LongArrayMonitor: a client that subscribes to one record's channel with a queued monitor,
// checks every update it receives (the first and last elements of the `value` array must be
// equal; an empty array is reported) and, once per second of record time, prints a report line
// with the number of updates, the first and last values, the changed and overrun bit sets and
// the element rate.
//
// Threads: create, start, stop and destroy are called from the driver's thread, one call at a
// time; never from a callback of the channel library. The updates are handled by a checker
// thread of the client's own, which runs from create until destroy.
//
// Ownership: the facade owns its channel requester, its monitor requester (the checker), the
// channel and the monitor; both requesters hold a strong reference back to the facade. destroy
// breaks those back references, so a client whose destroy is never called is never freed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/status.h"
#include "quarn/lumet/sync.h"
#include "quarn/lumet/types.h"
#include "quarn/tessil/channel.h"

namespace quarn::sorvend {

class LongArrayMonitor;
class LAMChannelRequester;
class LAMMonitorRequester;
using LongArrayMonitorPtr = std::shared_ptr<LongArrayMonitor>;
using LAMChannelRequesterPtr = std::shared_ptr<LAMChannelRequester>;
using LAMMonitorRequesterPtr = std::shared_ptr<LAMMonitorRequester>;

class LongArrayMonitor : public std::enable_shared_from_this<LongArrayMonitor> {
public:
    // Connects to `channelName` through the provider `providerName` and subscribes with a
    // monitor whose server-side queue holds `queueSize` elements; the checker sleeps `waitTime`
    // seconds before examining each update (not at all when waitTime <= 0). Returns the
    // connected, not yet started client, or an empty pointer after printing why not; a failed
    // create leaves no thread running and nothing allocated. Blocks until the provider has
    // answered every creation.
    static LongArrayMonitorPtr create(const std::string& providerName,
                                      const std::string& channelName, int queueSize,
                                      double waitTime);
    // Releases the members; the tear-down itself is destroy's.
    ~LongArrayMonitor();

    // Starts and stops the monitor; the status the monitor returns is ignored, nothing printed.
    void start();
    void stop();
    // Stops and joins the checker, destroys the monitor and the channel and drops the
    // requesters' references to this object. Returns promptly even while updates keep coming.
    // A second call does nothing.
    void destroy();

private:
    LongArrayMonitor();
    bool init(const std::string& providerName, const std::string& channelName, int queueSize,
              double waitTime);
    // Valid only once a shared pointer owns this object (create guarantees it); throws
    // std::bad_weak_ptr otherwise.
    LongArrayMonitorPtr getPtrSelf();

    friend class LAMChannelRequester;
    friend class LAMMonitorRequester;

    LAMChannelRequesterPtr channelRequester;  // driver's thread only
    LAMMonitorRequesterPtr monitorRequester;  // driver's thread only
    // Stored both by init (from the creating call's result) and by the connect callback, which
    // may run on a provider thread while the creating call is still returning; every store and
    // read is done holding handOverMutex.
    tessil::ChannelPtr channel;
    tessil::MonitorPtr monitor;
    // Signalled by channelCreated and monitorConnect; init waits on it.
    lumet::Event event;
    // Written by a connect callback before it signals `event`, read by init after the wait.
    lumet::Status status;
    // Guards `channel` and `monitor`; held only around a store or a read, never across a call
    // into the channel library.
    lumet::Mutex handOverMutex;
};

}  // namespace quarn::sorvend
