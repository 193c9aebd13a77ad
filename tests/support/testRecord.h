// Records the tests make themselves: added to the process's record database (one per process,
// so every name must be a test's own), written under the record lock, and destroyed, and so
// removed, when the holder goes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "quarn/lumet/data.h"
#include "quarn/lumet/fieldTypes.h"
#include "quarn/lumet/standardField.h"
#include "quarn/lumet/timeStamp.h"
#include "quarn/sorvend/record.h"

namespace quarn::test {

// A record name no other test uses.
inline std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(++counter);
}

class TestRecord {
public:
    TestRecord(const std::string& name, const lumet::PVStructurePtr& pv)
        : record(std::make_shared<sorvend::PVRecord>(name, pv)) {
        EXPECT_TRUE(record->init());
        EXPECT_TRUE(sorvend::getRecordDatabase()->addRecord(record)) << name;
    }
    TestRecord(const std::string& name, const lumet::StructureConstPtr& structure)
        : TestRecord(name, lumet::getLumetCreate()->createPVStructure(structure)) {}
    // value long[], timeStamp { secondsPastEpoch, nanoseconds, userTag }, alarm {...}:
    // offsets value 1, timeStamp 2 (its fields 3..5), alarm 6 (7..9).
    static TestRecord longArray(const std::string& prefix) {
        return TestRecord(uniqueName(prefix), lumet::getStandardPVField()->scalarArray(
                                                  lumet::pvLong, "timeStamp,alarm"));
    }
    // x int (offset 1), y int (offset 2).
    static TestRecord twoInts(const std::string& prefix) {
        return TestRecord(
            uniqueName(prefix),
            lumet::FieldBuilder().add("x", lumet::pvInt).add("y", lumet::pvInt).createStructure());
    }

    TestRecord(TestRecord&&) = default;
    ~TestRecord() {
        if (record) record->destroy();
    }
    const std::string& name() const { return record->getRecordName(); }
    const sorvend::PVRecordPtr& get() const { return record; }
    const lumet::PVStructurePtr& pv() const { return record->getPVStructure(); }
    std::size_t offsetOf(const std::string& field) const {
        return pv()->getSubField(field)->getFieldOffset();
    }

    // Writes, as one group put under the record lock, the int fields whose values are >= 0.
    void writeInts(const std::vector<std::pair<std::string, int>>& values) {
        record->lock();
        record->beginGroupPut();
        for (const auto& [field, value] : values)
            if (value >= 0) pv()->getSubField<lumet::PVInt>(field)->put(value);
        record->endGroupPut();
        record->unlock();
    }
    // Replaces `value` with `count` copies of `element`, as a writer does; returns the buffer.
    lumet::shared_vector<const lumet::int64> writeArray(std::size_t count, lumet::int64 element) {
        lumet::shared_vector<lumet::int64> fresh(count, element);
        lumet::shared_vector<const lumet::int64> frozen = lumet::freeze(fresh);
        replaceValue(frozen);
        return frozen;
    }
    // Replaces `value` with `count` elements first, first + 1, ...: a reader can tell a whole
    // array from one torn or mixed with another write.
    void writeCounting(std::size_t count, lumet::int64 first) {
        lumet::shared_vector<lumet::int64> fresh(count);
        for (std::size_t i = 0; i < count; ++i) fresh[i] = first + static_cast<lumet::int64>(i);
        replaceValue(lumet::freeze(fresh));
    }
    // Sets alarm.severity, an update that leaves `value` alone.
    void writeAlarm(lumet::int32 severity) {
        record->lock();
        pv()->getSubField<lumet::PVInt>("alarm.severity")->put(severity);
        record->unlock();
    }
    // Replaces `value` with `values` and, when the record's timeStamp is a time stamp, sets it
    // to `timeStamp`: one group put under the record lock, so a monitor sees one update.
    void write(const std::vector<lumet::int64>& values,
               const lumet::TimeStamp* timeStamp = nullptr) {
        lumet::shared_vector<lumet::int64> buffer(values.size());
        std::copy(values.begin(), values.end(), buffer.begin());
        lumet::PVTimeStamp pvTimeStamp;
        record->lock();
        record->beginGroupPut();
        pv()->getSubField<lumet::PVLongArray>("value")->replace(lumet::freeze(buffer));
        if (timeStamp && pvTimeStamp.attach(pv()->getSubField("timeStamp")))
            pvTimeStamp.set(*timeStamp);
        record->endGroupPut();
        record->unlock();
    }
    void write(const std::vector<lumet::int64>& values, const lumet::TimeStamp& timeStamp) {
        write(values, &timeStamp);
    }

private:
    // One group put of `values` into `value`, under the record lock.
    void replaceValue(const lumet::shared_vector<const lumet::int64>& values) {
        record->lock();
        record->beginGroupPut();
        pv()->getSubField<lumet::PVLongArray>("value")->replace(values);
        record->endGroupPut();
        record->unlock();
    }

    sorvend::PVRecordPtr record;
};

}  // namespace quarn::test
