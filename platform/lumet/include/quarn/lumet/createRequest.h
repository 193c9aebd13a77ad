// The request parser: turns a request text into the request structure that channel operations
// take.
//
// Grammar:  request := fieldList | "record[" options "]" [ "field(" fieldList ")" ]
//                      | "field(" fieldList ")"
//           options := name "=" value { "," name "=" value }
//           fieldList := empty | name { "," name }      (names may be dotted:
//           timeStamp.nanoseconds)
// Blanks around names are ignored. The result is a top structure with
//   record (structure) / _options (structure) / one string field per option, kept as text, and
//   field (structure) holding one empty structure per selected name, nested for dotted names.
// An empty field list selects every field. E.g. "record[queueSize=2]field(value,timeStamp)":
//   { record { _options { queueSize: "2" } }  field { value {} timeStamp {} } }
// Malformed text (unbalanced brackets, empty names, an option without "=", stray characters)
// gives an empty pointer and getMessage() says what is wrong and at which character position
// (counted from 0), e.g.  request "value,,alarm": empty field name at position 6.
// Names are letters, digits and '_'; a dotted name has at most 32 parts. Option values are runs
// of printable characters other than blanks and , [ ] ( ) =. A name listed twice is selected
// once; a structure named whole ("timeStamp") takes in the selections of its parts
// ("timeStamp.nanoseconds"). An option named twice is an error. "record" and "field" are
// keywords only when a bracket follows them; the result always has a "field" structure, and a
// "record" structure when the text had "record[...]".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn/lumet/data.h"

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

// Helpers for the operations that read a request structure made by createRequest. Each takes
// an empty pointer as "no request" (every field, no options). Thread-safe for distinct or
// unchanging structures.

// The text of option `name` ("record[queueSize=2]" gives "2" for "queueSize"), or an empty
// string when the request has no such option.
std::string getRequestOption(const PVStructurePtr& pvRequest, const std::string& name);
// Every option as (name, text), in the order the request gave them.
std::vector<std::pair<std::string, std::string>> getRequestOptions(const PVStructurePtr& pvRequest);
// The selected field paths, dotted for nested selections ("value", "timeStamp.nanoseconds"),
// in the order the request gave them; an empty vector selects every field.
std::vector<std::string> getRequestFieldNames(const PVStructurePtr& pvRequest);

}  // namespace quarn::lumet
