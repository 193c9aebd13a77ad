// The "tcp" client's server addresses: one "host:port" entry taken apart. Any thread.
#pragma once

#include <string>

namespace quarn::tessil::tcpclient {

struct Address {
    std::string host;
    unsigned short port = 0;
    std::string text;
};

// Throws std::invalid_argument naming the entry when it is not "host:port" with a port in 1..65535.
Address parseAddress(const std::string& entry);

}  // namespace quarn::tessil::tcpclient
