// Requester: the base of every object that receives the platform's answers and messages.
#pragma once

#include <memory>
#include <string>

namespace quarn::lumet {

enum MessageType { infoMessage = 0, warningMessage = 1, errorMessage = 2, fatalErrorMessage = 3 };

// "info", "warning", "error", "fatalError".
const char* getMessageTypeName(MessageType messageType);

// Implementations say from which threads they may be called; the platform calls them from its
// own threads and never while it holds one of its locks (except where an interface says so).
class Requester {
public:
    virtual ~Requester();
    virtual std::string getRequesterName() = 0;
    // A message for whoever the requester serves. The default writes
    // "<requesterName> <type> <message>" as one line on standard error.
    virtual void message(const std::string& message, MessageType messageType);
};
using RequesterPtr = std::shared_ptr<Requester>;

}  // namespace quarn::lumet
