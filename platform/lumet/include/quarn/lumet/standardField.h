// The standard structures: timeStamp, alarm, and value fields with properties.
//
//   timeStamp (id "timeStamp_t"): secondsPastEpoch long, nanoseconds int, userTag int
//   alarm (id "alarm_t"):         severity int, status int, message string
//   scalarArray(type, "timeStamp,alarm") (id "scalarArray_t"): value type[], then the
//       properties in the order listed.
//   scalar(type, "timeStamp,alarm") (id "scalar_t"): value type, then the properties.
// Unknown property names are ignored. Thread-safe.
#pragma once

#include <string>

#include "quarn/lumet/data.h"

namespace quarn::lumet {

class StandardField {
public:
    StructureConstPtr timeStamp() const;
    StructureConstPtr alarm() const;
    StructureConstPtr scalar(ScalarType type, const std::string& properties) const;
    StructureConstPtr scalarArray(ScalarType elementType, const std::string& properties) const;
};
using StandardFieldPtr = std::shared_ptr<const StandardField>;
StandardFieldPtr getStandardField();

class StandardPVField {
public:
    PVStructurePtr scalar(ScalarType type, const std::string& properties) const;
    PVStructurePtr scalarArray(ScalarType elementType, const std::string& properties) const;
};
using StandardPVFieldPtr = std::shared_ptr<const StandardPVField>;
StandardPVFieldPtr getStandardPVField();

}  // namespace quarn::lumet
