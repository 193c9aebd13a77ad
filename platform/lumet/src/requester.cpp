#include "quarn/lumet/requester.h"

#include <iostream>

namespace quarn::lumet {

const char* getMessageTypeName(MessageType messageType) {
    switch (messageType) {
        case infoMessage:
            return "info";
        case warningMessage:
            return "warning";
        case errorMessage:
            return "error";
        case fatalErrorMessage:
            return "fatalError";
    }
    return "unknown";
}

Requester::~Requester() = default;

void Requester::message(const std::string& text, MessageType messageType) {
    // Built first and written in one call, so lines from different threads do not mix.
    std::string line = getRequesterName();
    line += ' ';
    line += getMessageTypeName(messageType);
    line += ' ';
    line += text;
    line += '\n';
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

}  // namespace quarn::lumet
