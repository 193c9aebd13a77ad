/*
 * Tests the data model from type descriptions to the values built on them. Most cases start from
 * one record-like tree of ten fields, whose depth-first offsets serve as the fields' identities:
 * lookups, spans and change notifications are all checked against them. The remaining tests cover
 * copying, text output and the builder that makes structure types.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/lumet/data.h"
#include "quarn/lumet/standardField.h"
#include "quarn/lumet/timeStamp.h"

namespace quarn::lumet {
namespace {

// Gives a new tree at each call, with value, timeStamp and alarm under the top. The offsets
// written in the tests below rest on this property order; swapping the two names would move them.
PVStructurePtr makeRecordLike() {
    return getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
}

TEST(StandardStructure, OffsetsSpansAndNamesFollowDepthFirstOrder) {
    PVStructurePtr top = makeRecordLike();
    struct Expected {
        const char* name;
        std::size_t offset;
        std::size_t numberFields;
    };
    // A field's count includes itself, so its offset plus its count is the offset of whatever
    // follows its subtree: timeStamp at 2 with 4 fields leads to alarm at 6.
    const Expected table[] = {
        {"value", 1, 1},
        {"timeStamp", 2, 4},
        {"timeStamp.secondsPastEpoch", 3, 1},
        {"timeStamp.nanoseconds", 4, 1},
        {"timeStamp.userTag", 5, 1},
        {"alarm", 6, 4},
        {"alarm.severity", 7, 1},
        {"alarm.status", 8, 1},
        {"alarm.message", 9, 1},
    };
    EXPECT_EQ(top->getFieldOffset(), 0u);
    EXPECT_EQ(top->getNumberFields(), 10u);
    EXPECT_EQ(top->getStructure()->getTotalFields(), 10u);
    for (const Expected& e : table) {
        SCOPED_TRACE(e.name);
        PVFieldPtr f = top->getSubField(e.name);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->getFieldOffset(), e.offset);
        EXPECT_EQ(f->getNumberFields(), e.numberFields);
        EXPECT_EQ(f->getFullName(), e.name);
        EXPECT_EQ(top->getSubField(e.offset), f);  // lookup by offset finds the same field
    }
    // A structure doesn't return itself as a subfield, so 0 finds nothing, and 10 is one past the
    // last offset.
    EXPECT_FALSE(top->getSubField(std::size_t{0}));
    EXPECT_FALSE(top->getSubField(std::size_t{10}));
    auto timeStamp = top->getSubField<PVStructure>("timeStamp");
    // Offsets stay those of the whole tree even when asked of a nested structure; timeStamp
    // answers for what lies within 2 to 5.
    EXPECT_EQ(timeStamp->getSubField(std::size_t{4}), top->getSubField("timeStamp.nanoseconds"));
    EXPECT_FALSE(timeStamp->getSubField(std::size_t{6}));  // outside the nested structure
}

TEST(StandardStructure, IntrospectionAsTheClientsReadIt) {
    StructureConstPtr s = makeRecordLike()->getStructure();
    EXPECT_EQ(s->getID(), "scalarArray_t");
    EXPECT_EQ(s->getFieldNames(), (StringArray{"value", "timeStamp", "alarm"}));
    FieldConstPtr value = s->getField("value");
    ASSERT_TRUE(value);
    // Stops the test on a wrong type, because the static cast below is unchecked.
    ASSERT_EQ(value->getType(), scalarArray);
    EXPECT_EQ(std::static_pointer_cast<const ScalarArray>(value)->getElementType(), pvLong);
    EXPECT_EQ(value->getID(), "long[]");
    EXPECT_EQ(s->getField("timeStamp")->getID(), "timeStamp_t");
    EXPECT_EQ(s->getField("alarm")->getID(), "alarm_t");
    EXPECT_EQ(s->getField("alarm.message")->getID(), "string");
    EXPECT_FALSE(s->getField("nothing"));
    // A path that goes on below a field without children gives null rather than an error.
    EXPECT_FALSE(s->getField("value.inner"));
    EXPECT_EQ(s->getFieldIndex("alarm"), 2);
    EXPECT_EQ(s->getFieldIndex("nothing"), -1);
    EXPECT_TRUE(s->equals(*getStandardField()->scalarArray(pvLong, "timeStamp,alarm")));
    EXPECT_FALSE(s->equals(*getStandardField()->scalarArray(pvDouble, "timeStamp,alarm")));
    // Field order is part of a structure's type: the same fields in another order are not equal.
    EXPECT_FALSE(s->equals(*getStandardField()->scalarArray(pvLong, "alarm,timeStamp")));
}

TEST(PVStructure, TypedLookupIsEmptyWhenMissingOrOfAnotherType) {
    PVStructurePtr top = makeRecordLike();
    EXPECT_TRUE(top->getSubField<PVLongArray>("value"));
    EXPECT_FALSE(top->getSubField<PVDoubleArray>("value"));
    // An array of longs is not a long: the typed lookup tells scalar and array apart as well as
    // the element type.
    EXPECT_FALSE(top->getSubField<PVLong>("value"));
    EXPECT_FALSE(top->getSubField<PVLongArray>("values"));
    EXPECT_FALSE(top->getSubField<PVLongArray>(""));
    EXPECT_TRUE(top->getSubField<PVInt>("alarm.severity"));
    EXPECT_FALSE(top->getSubField<PVInt>("alarm.severity.x"));
    EXPECT_FALSE(top->getSubField<PVInt>("alarm..severity"));

    // A property name that isn't known is left out silently, so only value and alarm appear.
    PVStructurePtr scalarTop = getStandardPVField()->scalar(pvDouble, "alarm,unknown");
    EXPECT_EQ(scalarTop->getStructure()->getFieldNames(), (StringArray{"value", "alarm"}));
    EXPECT_TRUE(scalarTop->getSubField<PVDouble>("value"));
}

// Records every field a post reaches, by offset.
class Recorder : public PostListener {
public:
    // Keeps the offset, which is enough to tell which field was posted and whether a change posted
    // more than once.
    void fieldPosted(const PVField& field) override { offsets.push_back(field.getFieldOffset()); }
    std::vector<std::size_t> offsets;
};

// A change to a group must reach the listener as one post of the group, not one per leaf. Setting
// the time stamp writes three leaves but posts only offset 2, and copying the whole tree posts
// only 0.
TEST(PVStructure, EveryMutatorPostsTheFieldItChangedOnce) {
    struct Case {
        const char* name;
        std::function<void(PVStructure& target, const PVStructure& other)> change;
        std::vector<std::size_t> posted;
    };
    const std::vector<Case> cases = {
        {"scalar put",
         [](PVStructure& t, const PVStructure&) { t.getSubField<PVInt>("alarm.status")->put(3); },
         {8}},
        {"unposted put",
         [](PVStructure& t, const PVStructure&) {
             t.getSubField<PVInt>("alarm.status")->putUnposted(3);
         },
         {}},
        {"array replace",
         [](PVStructure& t, const PVStructure&) {
             shared_vector<int64> v(4, 9);
             t.getSubField<PVLongArray>("value")->replace(freeze(v));
         },
         {1}},
        {"time stamp set",
         [](PVStructure& t, const PVStructure&) {
             PVTimeStamp pvTimeStamp;
             ASSERT_TRUE(pvTimeStamp.attach(t.getSubField("timeStamp")));
             pvTimeStamp.set(TimeStamp(5, 6, 7));
         },
         {2}},
        {"structure copy",
         [](PVStructure& t, const PVStructure& o) {
             t.getSubField("alarm")->copy(*o.getSubField("alarm"));
         },
         {6}},
        {"whole copy", [](PVStructure& t, const PVStructure& o) { t.copy(o); }, {0}},
        {"leaf copy",
         [](PVStructure& t, const PVStructure& o) {
             // Both arrays are empty here, so the copy changes no value, and yet it posts.
             t.getSubField("value")->copy(*o.getSubField("value"));
         },
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PVStructurePtr target = makeRecordLike();
        PVStructurePtr other = makeRecordLike();
        // Makes the source differ from the target in one leaf; the listener is on the target, so
        // this put isn't recorded.
        other->getSubField<PVString>("alarm.message")->put("high");
        Recorder recorder;
        target->setPostListener(&recorder);
        c.change(*target, *other);
        EXPECT_EQ(recorder.offsets, c.posted);
        // The target was given a plain pointer, and the recorder, declared later, is destroyed
        // first. Detaching keeps the target from holding a dangling pointer.
        target->setPostListener(nullptr);
    }
}

TEST(PVStructure, CopyTakesValuesSharesArraysAndRefusesOtherLayouts) {
    PVStructurePtr source = makeRecordLike();
    shared_vector<int64> v(3, 42);
    source->getSubField<PVLongArray>("value")->replace(freeze(v));
    source->getSubField<PVString>("alarm.message")->put("m");
    source->getSubField<PVLong>("timeStamp.secondsPastEpoch")->put(99);

    PVStructurePtr target = makeRecordLike();
    // Shows that the trees differ beforehand, so that the equality after the copy proves
    // something.
    EXPECT_FALSE(target->equals(*source));
    target->copy(*source);
    EXPECT_TRUE(target->equals(*source));
    EXPECT_EQ(target->getSubField<PVString>("alarm.message")->get(), "m");
    EXPECT_EQ(target->getSubField<PVLong>("timeStamp.secondsPastEpoch")->get(), 99);
    // Equal data pointers mean that the copy shares the frozen elements instead of duplicating
    // them.
    EXPECT_EQ(target->getSubField<PVLongArray>("value")->view().data(),
              source->getSubField<PVLongArray>("value")->view().data());

    EXPECT_THROW(target->getSubField("alarm")->copy(*source->getSubField("timeStamp")),
                 std::invalid_argument);
    // The field names match here and only the element type of value differs, which is enough to
    // refuse the copy.
    EXPECT_THROW(target->copy(*getStandardPVField()->scalarArray(pvDouble, "timeStamp,alarm")),
                 std::invalid_argument);
}

TEST(PVField, ValuesAsText) {
    LumetCreatePtr create = getLumetCreate();
    auto bytes = std::static_pointer_cast<PVByteArray>(create->createPVScalarArray(pvByte));
    // Includes 65 because streaming an int8 directly would print the character 'A'; elements must
    // come out as numbers.
    shared_vector<int8> raw{-1, 0, 65};
    bytes->replace(freeze(raw));
    auto flag = std::static_pointer_cast<PVBoolean>(create->createPVScalar(pvBoolean));
    flag->put(true);
    auto empty = create->createPVScalarArray(pvDouble);
    const std::pair<PVFieldPtr, std::string> table[] = {
        {bytes, "[-1,0,65]"},
        {flag, "true"},
        {empty, "[]"},
    };
    for (const auto& [field, text] : table) {
        std::ostringstream out;
        out << *field;
        EXPECT_EQ(out.str(), text);
    }
    std::ostringstream tree;
    // Structures print their ID, and fields without children their type, each level four spaces
    // deeper. The empty message still has the blank after its name, so that line ends in a space.
    tree << *getStandardPVField()->scalar(pvInt, "alarm");
    EXPECT_EQ(tree.str(),
              "scalar_t\n"
              "    int value 0\n"
              "    alarm_t alarm\n"
              "        int severity 0\n"
              "        int status 0\n"
              "        string message \n");
}

// Calls after addNestedStructure apply to the nested structure until endNested returns to its
// parent, so the second setId names "meta" and not the top.
TEST(FieldBuilder, BuildsNestedStructuresAndRejectsFaults) {
    StructureConstPtr s = FieldBuilder()
                              .setId("point_t")
                              .add("x", pvDouble)
                              .addNestedStructure("meta")
                              .setId("meta_t")
                              .add("tag", pvInt)
                              .addArray("samples", pvFloat)
                              .endNested()
                              .createStructure();
    EXPECT_EQ(s->getID(), "point_t");
    // Counts the top itself, x, meta, tag and samples, which puts samples, the last in depth-first
    // order, at offset 4.
    EXPECT_EQ(s->getTotalFields(), 5u);
    EXPECT_EQ(s->getField("meta")->getID(), "meta_t");
    EXPECT_EQ(s->getField("meta.samples")->getID(), "float[]");
    PVStructurePtr pv = getLumetCreate()->createPVStructure(s);
    EXPECT_EQ(pv->getSubField("meta.samples")->getFieldOffset(), 4u);

    EXPECT_THROW(FieldBuilder().endNested(), std::logic_error);
    // A nested structure left open is refused when the type is created, not closed implicitly.
    EXPECT_THROW(FieldBuilder().addNestedStructure("a").createStructure(), std::logic_error);
    EXPECT_THROW(FieldBuilder().add("a", pvInt).add("a", pvInt).createStructure(),
                 std::invalid_argument);
    EXPECT_THROW(FieldBuilder().add("", pvInt).createStructure(), std::invalid_argument);
    // Dots separate the parts of a path in lookups, so a name containing one could not be found
    // again.
    EXPECT_THROW(FieldBuilder().add("a.b", pvInt).createStructure(), std::invalid_argument);
    // One name with no matching field: both lists must have the same length.
    EXPECT_THROW(getFieldCreate()->createStructure({"a"}, {}), std::invalid_argument);
    // Compares pointers: asking twice for the same scalar type gives one shared description.
    EXPECT_EQ(getFieldCreate()->createScalar(pvLong), getFieldCreate()->createScalar(pvLong));
}

}  // namespace
}  // namespace quarn::lumet
