/*
 * Prints a status as its type name, followed by a colon and the message when there is one.
 */
#include "quarn/lumet/status.h"

namespace quarn::lumet {

namespace {
const char* statusTypeName(Status::StatusType type) {
    switch (type) {
        case Status::STATUSTYPE_OK:
            return "ok";
        case Status::STATUSTYPE_WARNING:
            return "warning";
        case Status::STATUSTYPE_ERROR:
            return "error";
        case Status::STATUSTYPE_FATAL:
            return "fatal";
    }
    // Reached by a value that matches no case above, such as a cast integer.
    return "unknown";
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const Status& status) {
    out << statusTypeName(status.getType());
    if (!status.getMessage().empty()) out << ": " << status.getMessage();
    return out;
}

}  // namespace quarn::lumet
