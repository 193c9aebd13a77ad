/*
 * Finds channel providers by name in two places: a fixed table of built-in factories, whose
 * instances are cached, and a list of providers added at run time. Built-in names are looked up
 * first and can be neither added nor removed, and a name is added only once. One mutex guards both
 * lists and stays held while a factory or an added provider's getProviderName() runs, so neither
 * should call back into the registry.
 */
#include <algorithm>

#include "builtinProviders.h"
#include "quarn/lumet/sync.h"
#include "quarn/tessil/channel.h"

namespace quarn::tessil {

const char* const Channel::ConnectionStateNames[4] = {"NEVER_CONNECTED", "CONNECTED",
                                                      "DISCONNECTED", "DESTROYED"};

Destroyable::~Destroyable() = default;
ChannelProvider::~ChannelProvider() = default;

namespace {
struct Builtin {
    const char* name;
    ChannelProviderPtr (*factory)();
};
// Built-in providers are made on first use, so a process that never asks for "tcp" starts no
// network machinery.
const Builtin builtins[] = {{"local", &createLocalProvider}, {"tcp", &createTcpProvider}};
}  // namespace

struct ChannelProviderRegistry::Impl {
    lumet::Mutex mutex;
    // The braces hold a count, not an element: two empty pointers, matched by index to the two
    // rows of `builtins`.
    std::vector<ChannelProviderPtr> builtinInstances QUARN_GUARDED_BY(mutex){std::size(builtins)};
    std::vector<ChannelProviderPtr> added QUARN_GUARDED_BY(mutex);
};

ChannelProviderRegistry::ChannelProviderRegistry() : impl(new Impl) {}
ChannelProviderRegistry::~ChannelProviderRegistry() = default;

ChannelProviderPtr ChannelProviderRegistry::getProvider(const std::string& providerName) {
    lumet::Lock guard(impl->mutex);
    for (std::size_t i = 0; i < std::size(builtins); ++i) {
        if (providerName != builtins[i].name) continue;
        // Made under the mutex, so two threads asking at once share one instance. If the factory
        // throws, the entry stays empty and the next call tries again.
        if (!impl->builtinInstances[i]) impl->builtinInstances[i] = builtins[i].factory();
        return impl->builtinInstances[i];
    }
    for (const auto& provider : impl->added)
        if (provider->getProviderName() == providerName) return provider;
    return ChannelProviderPtr();
}

bool ChannelProviderRegistry::add(const ChannelProviderPtr& provider) {
    if (!provider) return false;
    const std::string name = provider->getProviderName();
    lumet::Lock guard(impl->mutex);
    // Checks the table, not the instances, so the name of a built-in not yet made is refused too;
    // getProvider() would never reach a provider added under it.
    for (const auto& builtin : builtins)
        if (name == builtin.name) return false;
    for (const auto& existing : impl->added)
        if (existing->getProviderName() == name) return false;
    impl->added.push_back(provider);
    return true;
}

bool ChannelProviderRegistry::remove(const std::string& providerName) {
    ChannelProviderPtr dropped;  // let go of after the mutex: it may be the last reference
    lumet::Lock guard(impl->mutex);
    auto it = std::find_if(
        impl->added.begin(), impl->added.end(),
        [&](const ChannelProviderPtr& p) { return p->getProviderName() == providerName; });
    if (it == impl->added.end()) return false;
    dropped = std::move(*it);
    impl->added.erase(it);
    return true;
}

// Built-ins come first, in table order and whether or not they have been made, then added
// providers in the order they were added.
std::vector<std::string> ChannelProviderRegistry::getProviderNames() {
    std::vector<std::string> names;
    for (const auto& builtin : builtins) names.emplace_back(builtin.name);
    lumet::Lock guard(impl->mutex);
    for (const auto& provider : impl->added) names.push_back(provider->getProviderName());
    return names;
}

ChannelProviderRegistryPtr getChannelProviderRegistry() {
    // Never destroyed: providers may still be used by threads that outlive static destruction.
    static ChannelProviderRegistryPtr* registry =
        new ChannelProviderRegistryPtr(new ChannelProviderRegistry);
    return *registry;
}

}  // namespace quarn::tessil
