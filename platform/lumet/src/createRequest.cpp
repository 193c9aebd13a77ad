#include "quarn/lumet/createRequest.h"

#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace quarn::lumet {

namespace {

// The selected fields as a tree: a node marked `whole` selects its field with everything in it.
// Children are kept in request order, with a name index beside them so that a request of many
// names is parsed in time linear in its length.
struct SelectionNode {
    bool whole = false;
    std::vector<std::pair<std::string, std::unique_ptr<SelectionNode>>> children;  // request order
    std::unordered_map<std::string, SelectionNode*> byName;                        // into children

    void select(const std::vector<std::string>& path) {
        SelectionNode* node = this;
        for (const std::string& part : path) {
            if (node->whole) return;  // an enclosing structure is already selected whole
            auto [at, added] = node->byName.try_emplace(part, nullptr);
            if (added) {
                node->children.emplace_back(part, std::make_unique<SelectionNode>());
                at->second = node->children.back().second.get();
            }
            node = at->second;
        }
        node->whole = true;
        node->children.clear();
        node->byName.clear();
    }

    StructureConstPtr toStructure() const {
        StringArray names;
        FieldConstPtrArray fields;
        for (const auto& [name, child] : children) {
            names.push_back(name);
            fields.push_back(child->toStructure());
        }
        return getFieldCreate()->createStructure(names, fields);
    }
};

// Deeper dotted names are refused: the request structure is built (and later walked)
// recursively, one level per part.
constexpr std::size_t maxNameDepth = 32;

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || std::iscntrl(u)) return false;
    return c != ',' && c != '[' && c != ']' && c != '(' && c != ')' && c != '=';
}

class Parser {
public:
    explicit Parser(const std::string& text) : text(text) {}

    // Parses the whole text; false with `error` set on malformed input.
    bool parse() {
        skipBlanks();
        if (atEnd()) return true;
        if (keyword("record", '[')) {
            hasRecord = true;
            if (!parseOptions()) return false;
            skipBlanks();
            if (atEnd()) return true;
            if (!keyword("field", '(')) return unexpected();
            if (!parseFieldList(')', openAt)) return false;
        } else if (keyword("field", '(')) {
            if (!parseFieldList(')', openAt)) return false;
        } else {
            if (!parseFieldList('\0', 0)) return false;
        }
        skipBlanks();
        return atEnd() ? true : unexpected();
    }

    const std::string& getError() const { return error; }
    bool hasRecord = false;
    std::vector<std::pair<std::string, std::string>> options;
    SelectionNode selection;

private:
    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return atEnd() ? '\0' : text[pos]; }
    void skipBlanks() {
        while (!atEnd() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    }

    bool fail(const std::string& what, std::size_t at) {
        error = "request \"" + text + "\": " + what + " at position " + std::to_string(at);
        return false;
    }
    bool unexpected() {
        if (atEnd()) return fail("unexpected end", pos);
        return fail(std::string("unexpected '") + text[pos] + "'", pos);
    }

    // Consumes `word`, blanks, and `open` when they come next; remembers where `open` stood.
    bool keyword(const char* word, char open) {
        const std::string w(word);
        if (text.compare(pos, w.size(), w) != 0) return false;
        std::size_t p = pos + w.size();
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        if (p >= text.size() || text[p] != open) return false;
        openAt = p;
        pos = p + 1;
        return true;
    }

    std::string parseWord() {
        const std::size_t start = pos;
        while (!atEnd() && isNameChar(text[pos])) ++pos;
        return text.substr(start, pos - start);
    }

    // A field name, dotted for nested fields; false with the error set when a part is empty.
    bool parseFieldName(std::vector<std::string>& path) {
        while (true) {
            const std::size_t at = pos;
            std::string part = parseWord();
            if (part.empty()) {
                if (!atEnd() && peek() != ',' && peek() != ')' && peek() != '.' &&
                    !std::isspace(static_cast<unsigned char>(peek())))
                    return unexpected();
                return fail(path.empty() ? "empty field name" : "empty part of a dotted field name",
                            at);
            }
            path.push_back(std::move(part));
            if (path.size() > maxNameDepth) return fail("field name nested too deep", at);
            if (peek() != '.') return true;
            ++pos;
        }
    }

    // fieldList up to `closer` (')' or '\0' for the end of the text), which is consumed.
    bool parseFieldList(char closer, std::size_t openedAt) {
        skipBlanks();
        if (closer != '\0' && peek() == closer) {
            ++pos;
            return true;
        }
        if (closer == '\0' && atEnd()) return true;
        while (true) {
            skipBlanks();
            if (closer != '\0' && atEnd()) return fail("missing ')' for the '('", openedAt);
            std::vector<std::string> path;
            if (!parseFieldName(path)) return false;
            selection.select(path);
            skipBlanks();
            if (peek() == ',') {
                ++pos;
                continue;
            }
            if (closer == '\0') return atEnd() ? true : unexpected();
            if (peek() == closer) {
                ++pos;
                return true;
            }
            if (atEnd()) return fail("missing ')' for the '('", openedAt);
            return unexpected();
        }
    }

    // options up to and including the ']'.
    bool parseOptions() {
        const std::size_t openedAt = openAt;
        skipBlanks();
        if (peek() == ']') {
            ++pos;
            return true;
        }
        while (true) {
            skipBlanks();
            if (atEnd()) return fail("missing ']' for the '['", openedAt);
            const std::size_t nameAt = pos;
            std::string name = parseWord();
            if (name.empty()) {
                if (!atEnd() && peek() != ',' && peek() != ']' && peek() != '=')
                    return unexpected();
                return fail("empty option name", nameAt);
            }
            skipBlanks();
            if (peek() != '=') {
                if (!atEnd() && peek() != ',' && peek() != ']') return unexpected();
                return fail("option \"" + name + "\" has no '='", pos);
            }
            ++pos;
            skipBlanks();
            const std::size_t valueAt = pos;
            while (!atEnd() && isValueChar(text[pos])) ++pos;
            std::string value = text.substr(valueAt, pos - valueAt);
            if (value.empty()) {
                if (!atEnd() && peek() != ',' && peek() != ']') return unexpected();
                return fail("option \"" + name + "\" has an empty value", valueAt);
            }
            if (!optionNames.insert(name).second)
                return fail("option \"" + name + "\" given twice", nameAt);
            options.emplace_back(std::move(name), std::move(value));
            skipBlanks();
            if (peek() == ',') {
                ++pos;
                continue;
            }
            if (peek() == ']') {
                ++pos;
                return true;
            }
            if (atEnd()) return fail("missing ']' for the '['", openedAt);
            return unexpected();
        }
    }

    const std::string& text;
    std::size_t pos = 0;
    std::size_t openAt = 0;  // position of the bracket the last keyword opened
    std::string error;
    std::unordered_set<std::string> optionNames;  // of `options`, to refuse one given twice
};

}  // namespace

CreateRequestPtr CreateRequest::create() { return std::make_shared<CreateRequest>(); }

PVStructurePtr CreateRequest::createRequest(const std::string& request) {
    Parser parser(request);
    if (!parser.parse()) {
        message = parser.getError();
        return {};
    }
    message.clear();

    const FieldCreatePtr fieldCreate = getFieldCreate();
    StringArray topNames;
    FieldConstPtrArray topFields;
    if (parser.hasRecord) {
        StringArray optionNames;
        FieldConstPtrArray optionFields;
        for (const auto& option : parser.options) {
            optionNames.push_back(option.first);
            optionFields.push_back(fieldCreate->createScalar(pvString));
        }
        topNames.push_back("record");
        topFields.push_back(fieldCreate->createStructure(
            {"_options"}, {fieldCreate->createStructure(optionNames, optionFields)}));
    }
    topNames.push_back("field");
    topFields.push_back(parser.selection.toStructure());

    PVStructurePtr pvRequest =
        getLumetCreate()->createPVStructure(fieldCreate->createStructure(topNames, topFields));
    if (parser.hasRecord) {
        // The option fields stand in the order of parser.options; set by position, since a
        // lookup by name per option would make many options quadratic.
        const PVFieldPtrArray& optionValues =
            pvRequest->getSubField<PVStructure>("record._options")->getPVFields();
        for (std::size_t i = 0; i < parser.options.size(); ++i)
            static_cast<PVString&>(*optionValues[i]).putUnposted(parser.options[i].second);
    }
    return pvRequest;
}

std::string getRequestOption(const PVStructurePtr& pvRequest, const std::string& name) {
    if (!pvRequest) return {};
    auto options = pvRequest->getSubField<PVStructure>("record._options");
    if (!options) return {};
    auto value = options->getSubField<PVString>(name);
    return value ? value->get() : std::string();
}

std::vector<std::pair<std::string, std::string>> getRequestOptions(
    const PVStructurePtr& pvRequest) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!pvRequest) return out;
    auto options = pvRequest->getSubField<PVStructure>("record._options");
    if (!options) return out;
    for (const PVFieldPtr& f : options->getPVFields())
        if (auto value = std::dynamic_pointer_cast<PVString>(f))
            out.emplace_back(f->getFieldName(), value->get());
    return out;
}

namespace {
void collectPaths(const PVStructure& node, const std::string& prefix,
                  std::vector<std::string>& out) {
    for (const PVFieldPtr& f : node.getPVFields()) {
        const std::string path =
            prefix.empty() ? f->getFieldName() : prefix + "." + f->getFieldName();
        auto sub = std::dynamic_pointer_cast<PVStructure>(f);
        if (sub && !sub->getPVFields().empty())
            collectPaths(*sub, path, out);
        else
            out.push_back(path);
    }
}
}  // namespace

std::vector<std::string> getRequestFieldNames(const PVStructurePtr& pvRequest) {
    std::vector<std::string> out;
    if (!pvRequest) return out;
    auto field = pvRequest->getSubField<PVStructure>("field");
    if (field) collectPaths(*field, "", out);
    return out;
}

}  // namespace quarn::lumet
