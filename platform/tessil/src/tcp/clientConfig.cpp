// The "tcp" client's configuration: the settings in force (set by the program, else from the
// environment) and the parsing of server addresses. Any thread; the settings are guarded by
// a mutex.
#include "clientConfig.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "quarn/lumet/sync.h"
#include "quarn/tessil/tcp.h"

namespace quarn::tessil {

namespace {
// The configuration. Never destroyed: the I/O thread lives as long as the process and may
// still read it (a reconnection timer) while static objects are destroyed at exit.
struct Config {
    lumet::Mutex mutex;
    TcpClientConfig value QUARN_GUARDED_BY(mutex);
};
Config& configStore() {
    static Config* const instance = new Config;
    return *instance;
}
}  // namespace

namespace tcpclient {

Address parseAddress(const std::string& entry) {
    std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size())
        throw std::invalid_argument("bad server address \"" + entry + "\": expected host:port");
    std::string host = entry.substr(0, colon), portText = entry.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5)
        throw std::invalid_argument("bad server address \"" + entry + "\": port is not a number");
    unsigned long port = std::stoul(portText);
    if (port < 1 || port > 65535)
        throw std::invalid_argument("bad server address \"" + entry + "\": port outside 1..65535");
    return Address{host, static_cast<unsigned short>(port), entry};
}

}  // namespace tcpclient

using tcpclient::parseAddress;

std::vector<std::string> parseAddressList(const std::string& text) {
    std::vector<std::string> out;
    std::string entry;
    auto flush = [&] {
        if (entry.empty()) return;
        parseAddress(entry);
        out.push_back(entry);
        entry.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n')
            flush();
        else
            entry += c;
    }
    flush();
    return out;
}

void setTcpClientConfig(const TcpClientConfig& config) {
    for (const std::string& s : config.servers) parseAddress(s);
    for (double t : {config.connectTimeout, config.requestTimeout, config.heartbeatInterval,
                     config.heartbeatTimeout, config.reconnectTimeout, config.reconnectMaxDelay})
        if (!(t > 0)) throw std::invalid_argument("tcp time-outs and intervals must be positive");
    if (!(config.heartbeatTimeout > config.heartbeatInterval))
        throw std::invalid_argument("tcp heartbeatTimeout must exceed heartbeatInterval");
    if (config.monitorWindowCount < 1 || config.monitorWindowBytes < 1)
        throw std::invalid_argument("a tcp monitor window must hold at least one update and byte");
    Config& store = configStore();
    lumet::Lock guard(store.mutex);
    store.value = config;
}

TcpClientConfig getTcpClientConfig() {
    TcpClientConfig c;
    {
        Config& store = configStore();
        lumet::Lock guard(store.mutex);
        c = store.value;
    }
    if (c.servers.empty()) {
        const char* env = std::getenv("QUARN_TCP_ADDRESS");
        try {
            if (env) c.servers = parseAddressList(env);
        } catch (const std::invalid_argument& e) {
            std::cerr << "tcp provider: ignoring QUARN_TCP_ADDRESS: " << e.what() << std::endl;
        }
        if (c.servers.empty()) c.servers.push_back("127.0.0.1:7311");
    }
    return c;
}

}  // namespace quarn::tessil
