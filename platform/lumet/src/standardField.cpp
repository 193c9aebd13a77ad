/*
 * Builds structure descriptions for a scalar or scalar array with optional time stamp and alarm
 * fields, and creates data structures from them. The StandardPVField methods take a description
 * from the shared StandardField and pass it to the creator from getLumetCreate. Both kinds of
 * description go through withProperties, which appends the fields it recognises in the property
 * list.
 */
#include "quarn/lumet/standardField.h"

#include <unordered_set>

namespace quarn::lumet {

namespace {
// The comma-separated names of `properties`, blanks trimmed, empties and repeats dropped.
StringArray splitProperties(const std::string& properties) {
    StringArray names;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    // The bound includes the end, so an empty piece after a trailing comma is visited and dropped.
    // For "alarm,", start goes 0, 6, 7: the second pass sees an empty piece and the third ends the
    // loop.
    while (start <= properties.size()) {
        std::size_t end = properties.find(',', start);
        if (end == std::string::npos) end = properties.size();
        std::string name = properties.substr(start, end - start);
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        // A piece of blanks only has no first position, and substr would throw on npos, so it
        // becomes empty here.
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
        start = end + 1;
    }
    return names;
}

// The value comes first, then the properties in the order listed; other names are ignored. Names
// and fields must grow together, since they are paired by index: "alarm,foo,timeStamp" gives
// value, alarm, timeStamp.
StructureConstPtr withProperties(const std::string& id, const FieldConstPtr& value,
                                 const std::string& properties, const StandardField& standard) {
    StringArray names{"value"};
    FieldConstPtrArray fields{value};
    for (const std::string& p : splitProperties(properties)) {
        if (p == "timeStamp") {
            names.push_back(p);
            fields.push_back(standard.timeStamp());
        } else if (p == "alarm") {
            names.push_back(p);
            fields.push_back(standard.alarm());
        }
    }
    return getFieldCreate()->createStructure(id, names, fields);
}
}  // namespace

StructureConstPtr StandardField::timeStamp() const {
    // PVTimeStamp::attach looks these three fields up by name and type, so a change here without
    // one there makes it return false.
    static const StructureConstPtr s = FieldBuilder()
                                           .setId("timeStamp_t")
                                           .add("secondsPastEpoch", pvLong)
                                           .add("nanoseconds", pvInt)
                                           .add("userTag", pvInt)
                                           .createStructure();
    return s;
}

StructureConstPtr StandardField::alarm() const {
    static const StructureConstPtr s = FieldBuilder()
                                           .setId("alarm_t")
                                           .add("severity", pvInt)
                                           .add("status", pvInt)
                                           .add("message", pvString)
                                           .createStructure();
    return s;
}

StructureConstPtr StandardField::scalar(ScalarType type, const std::string& properties) const {
    return withProperties("scalar_t", getFieldCreate()->createScalar(type), properties, *this);
}

StructureConstPtr StandardField::scalarArray(ScalarType elementType,
                                             const std::string& properties) const {
    return withProperties("scalarArray_t", getFieldCreate()->createScalarArray(elementType),
                          properties, *this);
}

StandardFieldPtr getStandardField() {
    static const StandardFieldPtr instance = std::make_shared<const StandardField>();
    return instance;
}

PVStructurePtr StandardPVField::scalar(ScalarType type, const std::string& properties) const {
    return getLumetCreate()->createPVStructure(getStandardField()->scalar(type, properties));
}

PVStructurePtr StandardPVField::scalarArray(ScalarType elementType,
                                            const std::string& properties) const {
    return getLumetCreate()->createPVStructure(
        getStandardField()->scalarArray(elementType, properties));
}

StandardPVFieldPtr getStandardPVField() {
    static const StandardPVFieldPtr instance = std::make_shared<const StandardPVField>();
    return instance;
}

}  // namespace quarn::lumet
