/*
 * Feeds request texts to the parser and checks the structure it returns, or the message it leaves
 * when it returns nothing. Good texts are read back through the helpers for field names and
 * options, so parser and helpers are tested together. Each test reuses one parser for its texts,
 * which also shows that a call isn't disturbed by an earlier one. Positions in messages count from
 * 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarn/lumet/createRequest.h"

namespace quarn::lumet {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

struct GoodCase {
    const char* text;
    std::vector<std::string> fields;  // empty: every field
    // Compared as a list, so the order in which the options were given matters.
    Options options;
    // True as soon as the text has a record part, even an empty one such as "record[]".
    bool hasRecord;
};

// Rows cover the bare list, the field(...) form and the record[...] prefix, with blanks allowed
// around names, signs and brackets. Repeated names collapse into one, and a whole structure
// replaces its parts whichever comes first.
TEST(CreateRequest, ParsesFieldListsOptionsAndDottedNames) {
    const GoodCase table[] = {
        {"", {}, {}, false},
        {"   ", {}, {}, false},
        {"value", {"value"}, {}, false},
        {"value,timeStamp,alarm", {"value", "timeStamp", "alarm"}, {}, false},
        {" value , alarm ", {"value", "alarm"}, {}, false},
        {"field()", {}, {}, false},
        {"field(value,timeStamp,alarm)", {"value", "timeStamp", "alarm"}, {}, false},
        {"record[queueSize=2]field(value,timeStamp,alarm)",
         {"value", "timeStamp", "alarm"},
         {{"queueSize", "2"}},
         true},
        {"record[queueSize=-1]field(value,timeStamp,alarm)",
         {"value", "timeStamp", "alarm"},
         {{"queueSize", "-1"}},
         true},
        {"record[ queueSize = 5 , pipeline=true ] field( value )",
         {"value"},
         {{"queueSize", "5"}, {"pipeline", "true"}},
         true},
        {"record[queueSize=2]", {}, {{"queueSize", "2"}}, true},
        {"record[]field()", {}, {}, true},
        {"timeStamp.nanoseconds,value", {"timeStamp.nanoseconds", "value"}, {}, false},
        {"timeStamp.nanoseconds,timeStamp.userTag",
         {"timeStamp.nanoseconds", "timeStamp.userTag"},
         {},
         false},
        {"timeStamp.nanoseconds,timeStamp",
         {"timeStamp"},
         {},
         false},  // the whole takes in the part
        {"timeStamp,timeStamp.nanoseconds", {"timeStamp"}, {}, false},
        {"value,value", {"value"}, {}, false},
        {"record,fieldName", {"record", "fieldName"}, {}, false},  // keywords only before a bracket
    };
    CreateRequestPtr parser = CreateRequest::create();
    for (const GoodCase& c : table) {
        SCOPED_TRACE(c.text);
        PVStructurePtr request = parser->createRequest(c.text);
        ASSERT_TRUE(request) << parser->getMessage();
        EXPECT_EQ(parser->getMessage(), "");
        EXPECT_EQ(getRequestFieldNames(request), c.fields);
        EXPECT_EQ(getRequestOptions(request), c.options);
        EXPECT_EQ(static_cast<bool>(request->getSubField<PVStructure>("record")), c.hasRecord);
        // The "field" structure exists even for an empty text; having nothing in it is what stands
        // for every field.
        EXPECT_TRUE(request->getSubField<PVStructure>("field"));
    }
}

// Pins the layout that readers of a request depend on: options are strings under record._options,
// and selected fields form a tree under field.
TEST(CreateRequest, ResultLayoutAndOptionLookup) {
    CreateRequestPtr parser = CreateRequest::create();
    PVStructurePtr request =
        parser->createRequest("record[queueSize=2]field(value,timeStamp.nanoseconds)");
    ASSERT_TRUE(request) << parser->getMessage();
    auto queueSize = request->getSubField<PVString>("record._options.queueSize");
    ASSERT_TRUE(queueSize);
    EXPECT_EQ(queueSize->get(), "2");
    auto value = request->getSubField<PVStructure>("field.value");
    ASSERT_TRUE(value);
    // A selected field is an empty structure, a mere marker for the name, with no value or type of
    // the real field.
    EXPECT_TRUE(value->getPVFields().empty());
    // Each dot opens one more level, so this name becomes a timeStamp structure holding an empty
    // nanoseconds structure.
    EXPECT_TRUE(request->getSubField<PVStructure>("field.timeStamp.nanoseconds"));
    EXPECT_EQ(getRequestOption(request, "queueSize"), "2");
    // An absent option and a null request both read as an empty string. The parser refuses an
    // option with an empty value, so for parsed requests this can't be confused with one that was
    // given.
    EXPECT_EQ(getRequestOption(request, "pipeline"), "");
    EXPECT_EQ(getRequestOption(nullptr, "queueSize"), "");
    EXPECT_TRUE(getRequestFieldNames(nullptr).empty());
}

// Large requests: every name kept once, in the order first given, with whole structures
// taking in their parts, and every option kept; a duplicate found far into the text is still
// reported where it stands.
TEST(CreateRequest, ManyNamesAndOptions) {
    constexpr int names = 80000, parts = 1000, options = 2000;
    std::string fields;
    std::vector<std::string> expected;
    for (int i = 0; i < names; ++i) {
        fields += (i ? ",f" : "f") + std::to_string(i);
        expected.push_back("f" + std::to_string(i));
    }
    // Repeats every seventh name, from the last one down. Nothing is added to the expected list,
    // because a repeated name keeps its first place.
    for (int i = names - 1; i >= 0; i -= 7) fields += ",f" + std::to_string(i);  // listed twice
    for (int i = 0; i < parts; ++i) fields += ",s.p" + std::to_string(i);
    // "s" stands in the expected list once, after the f names, though its parts came first; s.p3
    // and s.q add nothing after it.
    fields += ",s,s.p3,s.q";  // the whole takes in the parts before it and after it
    expected.push_back("s");
    // No plain "t" is ever listed, so these parts all stay as separate names under one parent.
    for (int i = 0; i < parts; ++i) {
        fields += ",t.p" + std::to_string(i) + ".x";
        expected.push_back("t.p" + std::to_string(i) + ".x");
    }

    std::string record = "record[";
    Options expectedOptions;
    for (int i = 0; i < options; ++i) {
        record += (i ? ",o" : "o") + std::to_string(i) + "=v" + std::to_string(i);
        expectedOptions.emplace_back("o" + std::to_string(i), "v" + std::to_string(i));
    }

    CreateRequestPtr parser = CreateRequest::create();
    PVStructurePtr request = parser->createRequest(record + "]field(" + fields + ")");
    // The message quotes the whole request, which is huge here, so a failure prints only its
    // start.
    ASSERT_TRUE(request) << parser->getMessage().substr(0, 200);
    EXPECT_EQ(getRequestFieldNames(request), expected);
    EXPECT_EQ(getRequestOptions(request), expectedOptions);
    EXPECT_EQ(getRequestOption(request, "o1234"), "v1234");

    // Repeats o1000 at the end of the 2000 options. The added text starts with a comma at index
    // record.size(), so the repeated name itself begins one further on, which is the position
    // expected below.
    const std::string twice = record + ",o" + std::to_string(options / 2) + "=again]";
    EXPECT_FALSE(parser->createRequest(twice));
    EXPECT_EQ(parser->getMessage(),
              "request \"" + twice + "\": option \"o" + std::to_string(options / 2) +
                  "\" given twice at position " + std::to_string(record.size() + 1));
}

TEST(CreateRequest, MalformedTextSaysWhatAndWhere) {
    // A fault at the end of the text is reported at its length, as with "value," at 6, while an
    // unclosed bracket is reported where it was opened. In "record[queueSize=2field(value)" the
    // option value runs on as "2field", so the first fault is the '(' at 23. The last row shows
    // that the parser works on bytes: only the first byte of the two-byte character is quoted.
    const std::pair<const char*, const char*> table[] = {
        {"value,,alarm", "empty field name at position 6"},
        {"value,", "empty field name at position 6"},
        {",value", "empty field name at position 0"},
        {"timeStamp..nanoseconds", "empty part of a dotted field name at position 10"},
        {"timeStamp.", "empty part of a dotted field name at position 10"},
        {"value alarm", "unexpected 'a' at position 6"},
        {"value)", "unexpected ')' at position 5"},
        {"value#", "unexpected '#' at position 5"},
        {"field(value", "missing ')' for the '(' at position 5"},
        {"field(value,", "missing ')' for the '(' at position 5"},
        {"field(value))", "unexpected ')' at position 12"},
        {"field(value]", "unexpected ']' at position 11"},
        {"record[queueSize=2", "missing ']' for the '[' at position 6"},
        {"record[queueSize=2]]", "unexpected ']' at position 19"},
        {"record[queueSize=2field(value)", "unexpected '(' at position 23"},
        {"record[queueSize]field(value)", "option \"queueSize\" has no '=' at position 16"},
        {"record[queueSize 2]", "unexpected '2' at position 17"},
        {"record[=2]", "empty option name at position 7"},
        {"record[queueSize=]", "option \"queueSize\" has an empty value at position 17"},
        {"record[a=1,a=2]", "option \"a\" given twice at position 11"},
        {"record[queueSize=2]value", "unexpected 'v' at position 19"},
        {"valu\xc3\xa9", "unexpected '\xc3' at position 4"},
    };
    CreateRequestPtr parser = CreateRequest::create();
    for (const auto& [text, reason] : table) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parser->createRequest(text));
        // The message is always the quoted request followed by the reason, so the table holds just
        // the reason.
        EXPECT_EQ(parser->getMessage(), std::string("request \"") + text + "\": " + reason);
    }
    // Parts sit at even indexes, so the 33rd, the first one too many, starts at 2 * 32 = 64.
    // Dropping the first two characters removes one part and leaves the 32 that are accepted.
    std::string deep = "a";
    for (int i = 0; i < 32; ++i) deep += ".a";  // 33 parts
    EXPECT_FALSE(parser->createRequest(deep));
    EXPECT_EQ(parser->getMessage(),
              "request \"" + deep + "\": field name nested too deep at position 64");
    EXPECT_TRUE(parser->createRequest(deep.substr(2)));  // 32 parts are fine

    EXPECT_TRUE(parser->createRequest("value"));
    EXPECT_EQ(parser->getMessage(), "");  // a success clears the last reason
}

}  // namespace
}  // namespace quarn::lumet
