// The request parser: turns a request text into the request structure that channel operations
// take.
//
// Grammar:  request := fieldList | "record[" options "]" [ "field(" fieldList ")" ]
//                      | "field(" fieldList ")"
//           options := name "=" value { "," name "=" value }
//           fieldList := empty | name { "," name }      (names may be dotted: timeStamp.nanoseconds)
// Blanks around names are ignored. The result is a top structure with
//   record (structure) / _options (structure) / one string field per option, kept as text, and
//   field (structure) holding one empty structure per selected name, nested for dotted names.
// An empty field list selects every field. E.g. "record[queueSize=2]field(value,timeStamp)":
//   { record { _options { queueSize: "2" } }  field { value {} timeStamp {} } }
// Malformed text (unbalanced brackets, empty names, an option without "=", stray characters)
// gives an empty pointer and getMessage() says what is wrong and at which character.
#pragma once

#include <memory>
#include <string>

#include "quarn/lumet/pvData.h"

namespace quarn::lumet {

class CreateRequest;
using CreateRequestPtr = std::shared_ptr<CreateRequest>;

// One parser per thread at a time.
class CreateRequest {
public:
    static CreateRequestPtr create();
    // The request structure, or an empty pointer with the reason in getMessage().
    PVStructurePtr createRequest(const std::string& request);
    // Why the last createRequest failed; empty after a success.
    const std::string& getMessage() const { return message; }

private:
    std::string message;
};

}  // namespace quarn::lumet
