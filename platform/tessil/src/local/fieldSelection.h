// FieldSelection: which fields of a record an operation carries, and the offset tables that
// translate between the record's structure and the operation's.
//
// Built once when an operation is created; immutable afterwards, so any thread may use it
// without a lock. Per update, get or put the work is then a loop over set bits through these
// tables: no name lookup, no allocation.
//
// A selection is made of "roots": fields taken whole from the record (a scalar, an array or a
// whole structure). The operation's structure holds the roots at the same paths as in the
// record; a partly selected structure (request "timeStamp.nanoseconds") becomes a structure
// that holds only the selected parts. Bits an operation hands out are always at a root or
// inside one; an update that marks a record structure enclosing roots marks those roots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn/lumet/bitSet.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/status.h"

namespace quarn::tessil::local {

class FieldSelection;
using FieldSelectionConstPtr = std::shared_ptr<const FieldSelection>;

class FieldSelection {
public:
    FieldSelection(const FieldSelection&) = delete;
    FieldSelection& operator=(const FieldSelection&) = delete;

    // The selection that `pvRequest`'s "field" substructure asks of `record` (absent or empty:
    // every field). On failure returns empty and sets `status` to an error naming the field.
    static FieldSelectionConstPtr create(const lumet::PVStructurePtr& record,
                                         const lumet::PVStructurePtr& pvRequest,
                                         lumet::Status& status);

    // The operation's introspection.
    const lumet::StructureConstPtr& getStructure() const { return structure; }
    // Offsets the operation's structure spans (the size of its bit sets).
    std::size_t getNumberFields() const { return numberFields; }
    // Every root marked: what a first get or a monitor's first element carries.
    const lumet::BitSet& getAllRoots() const { return allRoots; }

    // A new instance of the operation's structure, and its fields by offset (0 = the top).
    lumet::PVStructurePtr createPVStructure() const;
    static std::vector<lumet::PVField*> fieldsByOffset(const lumet::PVStructurePtr& pv);

    // out |= the operation's bits for the record offsets set in `recordChanged`.
    void mapRecordChanges(const lumet::BitSet& recordChanged, lumet::BitSet& out) const;
    // out |= the operation's bits for the record offsets whose entry in `lastChanges` (by
    // record offset, the number of the last update that marked it) is above `since`: what
    // mapRecordChanges gives for every update after `since` together. Looks only at the
    // record offsets that map to something.
    void mapChangesSince(const std::vector<std::uint64_t>& lastChanges, std::uint64_t since,
                         lumet::BitSet& out) const;

    // The following run with the record locked.
    // Copies every root from the record into an instance of the operation's structure (its
    // fields by offset). Arrays share the record's buffers.
    void copyFromRecord(const std::vector<lumet::PVField*>& opFields) const;
    // Copies into the record the fields of `from` (an instance of the operation's structure)
    // whose bits are set in `bits`; a set structure bit stands for all of it. Arrays share
    // `from`'s buffers. Returns whether anything was copied.
    bool copyToRecord(const lumet::PVStructure& from, const lumet::BitSet& bits) const;

    // Lets an instance's array fields go of their buffers, so that large buffers held by an
    // idle monitor element return to the pool early. Needs no record lock.
    void clearArrays(const std::vector<lumet::PVField*>& opFields) const;

private:
    FieldSelection() = default;
    struct Root {
        std::uint32_t opOffset;
        std::uint32_t recordOffset;
        std::uint32_t numberFields;
    };
    struct Leaf {
        std::uint32_t opOffset;
        std::uint32_t recordOffset;
    };
    // For each operation offset, what a set bit there means to a put.
    struct OpEntry {
        std::int32_t root;         // index of the root this offset lies in, or -1
        std::uint32_t rootsBegin;  // else: the roots inside this structure, in opRoots
        std::uint32_t rootsEnd;
        std::uint32_t nextOffset;  // offset just past this field
    };

    lumet::StructureConstPtr structure;
    lumet::PVStructurePtr record;               // the record's structure, kept alive
    std::vector<lumet::PVField*> recordFields;  // its fields by offset
    lumet::PVStructurePtr empty;                // an instance never written: source of clearArrays
    std::vector<lumet::PVField*> emptyFields;
    std::size_t numberFields = 0;
    lumet::BitSet allRoots;
    std::vector<Root> roots;
    std::vector<Leaf> leaves;  // every scalar and array inside the roots
    // Record offset r maps to recordTargets[recordStart[r] .. recordStart[r + 1]).
    std::vector<std::uint32_t> recordStart;
    std::vector<std::uint32_t> recordTargets;
    std::vector<std::uint32_t> mappedOffsets;  // record offsets with a target, ascending
    std::vector<OpEntry> opEntries;
    std::vector<std::uint32_t> opRoots;       // root indices, grouped per enclosing op structure
    std::vector<std::uint32_t> arrayOffsets;  // operation offsets of array fields
};

}  // namespace quarn::tessil::local
