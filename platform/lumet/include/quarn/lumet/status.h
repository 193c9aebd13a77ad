// Status: the outcome of an operation, ok or a message with a severity. Copyable value type.
#pragma once

#include <ostream>
#include <string>

namespace quarn::lumet {

class Status {
public:
    enum StatusType {
        STATUSTYPE_OK = 0,
        STATUSTYPE_WARNING = 1,
        STATUSTYPE_ERROR = 2,
        STATUSTYPE_FATAL = 3
    };

    // Ok, no message.
    Status() = default;
    Status(StatusType type, std::string message) : type(type), message(std::move(message)) {}

    static Status error(std::string message) {
        return Status(STATUSTYPE_ERROR, std::move(message));
    }

    StatusType getType() const { return type; }
    const std::string& getMessage() const { return message; }
    // Ok or warning: the operation did what was asked.
    bool isOK() const { return type == STATUSTYPE_OK || type == STATUSTYPE_WARNING; }
    // Ok, with no warning.
    bool isSuccess() const { return type == STATUSTYPE_OK; }

private:
    StatusType type = STATUSTYPE_OK;
    std::string message;
};

// "ok", or the type's name and the message ("error: channel x not found").
std::ostream& operator<<(std::ostream& out, const Status& status);

}  // namespace quarn::lumet
