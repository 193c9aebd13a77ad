// Fuzz target of the request parser: any text. A refusal must say, in the documented form,
// what is wrong and at a position inside the text. An accepted text must come back the same
// when its options and selected fields are written out in the plain form and parsed again,
// and every option must be found by name. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/lumet/lumet.h"

using namespace quarn::lumet;

namespace {

[[noreturn]] void fault(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "createRequest fuzz: %s\n  text (%zu bytes): \"%s\"\n", what.c_str(),
                 text.size(), text.substr(0, 400).c_str());
    std::abort();
}

// "request \"<text>\": <what> at position <n>", with n at most the text's length.
void checkRefusal(const std::string& text, const std::string& message) {
    const std::string head = "request \"" + text + "\": ";
    const std::string mark = " at position ";
    const std::size_t at = message.rfind(mark);
    if (message.compare(0, head.size(), head) != 0 || at == std::string::npos || at <= head.size())
        fault("refusal not in the documented form: " + message, text);
    const std::string digits = message.substr(at + mark.size());
    if (digits.empty() || digits.size() > 20 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        fault("refusal without a position: " + message, text);
    if (std::stoull(digits) > text.size())
        fault("refusal at a position past the end: " + message, text);
}

// The plain form of what a request holds: record[options] (when it had any) then field(names).
std::string plainForm(const PVStructurePtr& request) {
    std::string out;
    if (request->getSubField<PVStructure>("record")) {
        out = "record[";
        bool first = true;
        for (const auto& [name, value] : getRequestOptions(request)) {
            out += (first ? "" : ",") + name + "=" + value;
            first = false;
        }
        out += "]";
    }
    out += "field(";
    bool first = true;
    for (const std::string& name : getRequestFieldNames(request)) {
        out += (first ? "" : ",") + name;
        first = false;
    }
    return out + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CreateRequestPtr parser = CreateRequest::create();
    const std::string text(reinterpret_cast<const char*>(data), size);
    PVStructurePtr request = parser->createRequest(text);
    if (!request) {
        checkRefusal(text, parser->getMessage());
        return 0;
    }
    if (!parser->getMessage().empty())
        fault("accepted with a message: " + parser->getMessage(), text);
    if (!request->getSubField<PVStructure>("field"))
        fault("accepted without a field structure", text);
    for (const auto& [name, value] : getRequestOptions(request))
        if (getRequestOption(request, name) != value)
            fault("option " + name + " not found by name", text);

    const std::string plain = plainForm(request);
    PVStructurePtr again = parser->createRequest(plain);
    if (!again) fault("plain form \"" + plain + "\" refused: " + parser->getMessage(), text);
    if (!again->equals(*request))
        fault("plain form \"" + plain + "\" parses to another request", text);
    if (plainForm(again) != plain) fault("plain form \"" + plain + "\" is not stable", text);
    return 0;
}
