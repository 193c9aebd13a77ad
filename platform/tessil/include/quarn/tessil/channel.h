// The channel library: clients reach a record by name through a provider chosen by name, in
// the same process ("local") or across the network ("tcp").
//
// Every operation is asynchronous: the client passes a requester and the library answers by
// calling it, from its own threads or on the calling thread before the call returns. Every
// creating call returns a non-empty object and leads to exactly one connect callback, ok or
// with an error status. Requesters are held as shared pointers; destroying a channel or an
// operation drops every requester it held, and the library keeps no reference that outlives a
// destroyed object. The library never calls a requester while it holds a lock of its own,
// except that "local" calls monitorEvent on the thread that changed the record, with the
// record locked (a monitorEvent must only signal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/requester.h"
#include "quarn/lumet/status.h"

namespace quarn::tessil {

using lumet::BitSetPtr;
using lumet::MessageType;
using lumet::PVStructurePtr;
using lumet::Requester;
using lumet::Status;
using lumet::StructureConstPtr;

class Channel;
class ChannelGet;
class ChannelPut;
class Monitor;
class ChannelProvider;
class ChannelRequester;
class ChannelGetRequester;
class ChannelPutRequester;
class MonitorRequester;
using ChannelPtr = std::shared_ptr<Channel>;
using ChannelGetPtr = std::shared_ptr<ChannelGet>;
using ChannelPutPtr = std::shared_ptr<ChannelPut>;
using MonitorPtr = std::shared_ptr<Monitor>;
using ChannelProviderPtr = std::shared_ptr<ChannelProvider>;
using ChannelRequesterPtr = std::shared_ptr<ChannelRequester>;
using ChannelGetRequesterPtr = std::shared_ptr<ChannelGetRequester>;
using ChannelPutRequesterPtr = std::shared_ptr<ChannelPutRequester>;
using MonitorRequesterPtr = std::shared_ptr<MonitorRequester>;

// Something with an end. destroy() is idempotent and thread-safe.
class Destroyable {
public:
    virtual ~Destroyable();
    virtual void destroy() = 0;
};

// One monitor update: the selected fields, which of them changed, and which changed more than
// once since the element was queued (merged updates). Owned by the monitor; a polled element
// is the client's until it hands it back with Monitor::release.
struct MonitorElement {
    PVStructurePtr pvStructurePtr;
    BitSetPtr changedBitSet;  // never empty
    BitSetPtr overrunBitSet;  // never empty
};
using MonitorElementPtr = std::shared_ptr<MonitorElement>;

// A connection to one record. Thread-safe.
class Channel : public Destroyable {
public:
    enum ConnectionState { NEVER_CONNECTED = 0, CONNECTED = 1, DISCONNECTED = 2, DESTROYED = 3 };
    // "NEVER_CONNECTED", "CONNECTED", "DISCONNECTED", "DESTROYED".
    static const char* const ConnectionStateNames[4];

    virtual const std::string& getChannelName() const = 0;
    virtual std::string getProviderName() const = 0;
    virtual ConnectionState getConnectionState() = 0;
    bool isConnected() { return getConnectionState() == CONNECTED; }

    // Each returns the operation (never empty) and leads to one connect callback; a request
    // that cannot be served (bad request, unknown field, destroyed channel) is answered with
    // an error status.
    virtual ChannelGetPtr createChannelGet(const ChannelGetRequesterPtr& requester,
                                           const PVStructurePtr& pvRequest) = 0;
    virtual ChannelPutPtr createChannelPut(const ChannelPutRequesterPtr& requester,
                                           const PVStructurePtr& pvRequest) = 0;
    // The monitor-creating operation. The request's record[queueSize=N] option sets the queue
    // (default 2; below 1 is refused with an error status).
    virtual MonitorPtr createMonitor(const MonitorRequesterPtr& requester,
                                     const PVStructurePtr& pvRequest) = 0;
};

// get() leads to one getDone; one get at a time per ChannelGet. Thread-safe.
class ChannelGet : public Destroyable {
public:
    virtual void get() = 0;
    virtual ChannelPtr getChannel() = 0;
};

// put() sends the fields whose bits are set and leads to one putDone; get() reads back and
// leads to getDone. The structure passed to put must be the one made from the connect
// callback's introspection; the library may keep its array buffers (they are frozen).
class ChannelPut : public Destroyable {
public:
    virtual void put(const PVStructurePtr& pvPutStructure, const BitSetPtr& putBitSet) = 0;
    virtual void get() = 0;
    virtual ChannelPtr getChannel() = 0;
};

// A queue of updates. After start() updates are queued and monitorEvent is called when
// elements wait; poll() gives the next element or empty; release() hands a polled element
// back, once. poll and release may be called from any one thread at a time.
class Monitor : public Destroyable {
public:
    virtual Status start() = 0;
    virtual Status stop() = 0;
    virtual MonitorElementPtr poll() = 0;
    virtual void release(const MonitorElementPtr& element) = 0;
};

class ChannelRequester : public virtual Requester {
public:
    virtual void channelCreated(const Status& status, const ChannelPtr& channel) = 0;
    virtual void channelStateChange(const ChannelPtr& channel,
                                    Channel::ConnectionState connectionState) = 0;
};

class ChannelGetRequester : public virtual Requester {
public:
    virtual void channelGetConnect(const Status& status, const ChannelGetPtr& channelGet,
                                   const StructureConstPtr& structure) = 0;
    virtual void getDone(const Status& status, const ChannelGetPtr& channelGet,
                         const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) = 0;
};

class ChannelPutRequester : public virtual Requester {
public:
    virtual void channelPutConnect(const Status& status, const ChannelPutPtr& channelPut,
                                   const StructureConstPtr& structure) = 0;
    virtual void putDone(const Status& status, const ChannelPutPtr& channelPut) = 0;
    virtual void getDone(const Status& status, const ChannelPutPtr& channelPut,
                         const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) = 0;
};

class MonitorRequester : public virtual Requester {
public:
    virtual void monitorConnect(const Status& status, const MonitorPtr& monitor,
                                const StructureConstPtr& structure) = 0;
    virtual void monitorEvent(const MonitorPtr& monitor) = 0;
    virtual void unlisten(const MonitorPtr& monitor) = 0;
};

// Makes channels. Thread-safe.
class ChannelProvider : public std::enable_shared_from_this<ChannelProvider> {
public:
    static const short PRIORITY_DEFAULT = 0;
    virtual ~ChannelProvider();
    virtual std::string getProviderName() = 0;
    // Returns the channel (never empty) and leads to exactly one channelCreated, possibly
    // before it returns; later channelStateChange on every change of the connection.
    virtual ChannelPtr createChannel(const std::string& channelName,
                                     const ChannelRequesterPtr& channelRequester,
                                     short priority = PRIORITY_DEFAULT) = 0;
};

// Providers by name; "local" and "tcp" are always there. Thread-safe.
class ChannelProviderRegistry {
public:
    // The provider of that name, or an empty pointer.
    ChannelProviderPtr getProvider(const std::string& providerName);
    // Registers a provider under its getProviderName(); false when the name is taken.
    bool add(const ChannelProviderPtr& provider);
    // Unregisters a provider added with add(); the built-in ones stay. False when absent.
    bool remove(const std::string& providerName);
    std::vector<std::string> getProviderNames();

    ChannelProviderRegistry();
    ~ChannelProviderRegistry();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
using ChannelProviderRegistryPtr = std::shared_ptr<ChannelProviderRegistry>;

ChannelProviderRegistryPtr getChannelProviderRegistry();

}  // namespace quarn::tessil
