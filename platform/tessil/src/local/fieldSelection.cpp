/*
 * Translates between a record's structure and the part of it that a request selects, so that
 * copies and change bits work by field offset. FieldSelection::create does the name lookups once,
 * reduces the request to roots (fields taken whole) and builds offset tables from them; the
 * mapping and copy methods then walk those tables. Inside a root the two layouts differ by a
 * constant shift. No method here takes a lock, so the caller must keep the record from changing
 * during a copy.
 */
#include "fieldSelection.h"

#include <utility>

namespace quarn::tessil::local {

using lumet::BitSet;
using lumet::FieldConstPtr;
using lumet::FieldConstPtrArray;
using lumet::PVField;
using lumet::PVStructure;
using lumet::PVStructurePtr;
using lumet::Status;
using lumet::Structure;
using lumet::StructureConstPtr;

namespace {

// The operation's structure for the request level `request` over the record level `record`;
// the dotted paths of the roots are appended to `rootPaths`. Requested fields the record does
// not have are left out. Empty with `status` set on error.
StructureConstPtr buildSelected(const StructureConstPtr& record, const PVStructure& request,
                                const std::string& prefix, std::vector<std::string>& rootPaths,
                                Status& status) {
    // Fields are collected in the request's order, so the operation's offsets can differ from the
    // record's even when the same fields are chosen.
    lumet::StringArray names;
    FieldConstPtrArray fields;
    for (const lumet::PVFieldPtr& wanted : request.getPVFields()) {
        const std::string& name = wanted->getFieldName();
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        const int index = record->getFieldIndex(name);
        // A field the record does not have is left out: the operation carries what there is,
        // and a client that needs the field sees it missing from the structure it is given.
        if (index < 0) continue;
        const FieldConstPtr field = record->getField(static_cast<std::size_t>(index));
        const auto* wantedStructure = dynamic_cast<const PVStructure*>(wanted.get());
        // A requested field with no subfields of its own means the whole record field, which makes
        // it a root. With subfields it is descended into, and a record field that is not a
        // structure is then left out.
        if (wantedStructure && !wantedStructure->getPVFields().empty()) {
            // Only some fields of this one are asked for.
            if (field->getType() != lumet::structure) continue;
            // The recursion carries the dotted path: a request for alarm with status inside adds
            // the root path "alarm.status", while alarm itself becomes a narrower structure and
            // not a root.
            StructureConstPtr part = buildSelected(std::static_pointer_cast<const Structure>(field),
                                                   *wantedStructure, path, rootPaths, status);
            if (!part) return part;
            if (part->getNumberFields() == 0) continue;  // none of its asked-for fields exist
            names.push_back(name);
            fields.push_back(part);
        } else {
            names.push_back(name);
            fields.push_back(field);
            rootPaths.push_back(path);
        }
    }
    return lumet::getFieldCreate()->createStructure(names, fields);
}

// A structure is not among its own subfields, so offset 0 is answered with the structure itself.
// The raw pointer owns nothing and is good only while pv lives.
PVField* fieldAt(const PVStructure& pv, std::size_t offset) {
    if (offset == 0) return const_cast<PVStructure*>(&pv);
    return pv.getSubField(offset).get();
}

}  // namespace

FieldSelectionConstPtr FieldSelection::create(const PVStructurePtr& record,
                                              const PVStructurePtr& pvRequest, Status& status) {
    status = Status();
    if (!record) {
        status = Status::error("record has no structure");
        return FieldSelectionConstPtr();
    }
    const StructureConstPtr recordStructure = record->getStructure();
    // No request, no "field" member and an empty "field" all select the whole record.
    const PVStructurePtr wanted =
        pvRequest ? pvRequest->getSubField<PVStructure>("field") : PVStructurePtr();

    auto selection = std::shared_ptr<FieldSelection>(new FieldSelection);
    std::vector<std::string> rootPaths;
    if (!wanted || wanted->getPVFields().empty()) {
        selection->structure = recordStructure;
        rootPaths = recordStructure->getFieldNames();
    } else {
        selection->structure = buildSelected(recordStructure, *wanted, "", rootPaths, status);
        if (!selection->structure) return FieldSelectionConstPtr();
        // Every top-level field whole and in the record's order: the record's own
        // introspection, so identity checks against it succeed.
        if (rootPaths == recordStructure->getFieldNames()) selection->structure = recordStructure;
    }

    selection->record = record;
    // These are raw pointers into the record's live fields, so copies through them read and write
    // the record directly. They need the record's structure to stay alive and keep its layout.
    selection->recordFields = fieldsByOffset(record);
    selection->empty = selection->createPVStructure();
    selection->emptyFields = fieldsByOffset(selection->empty);
    const PVStructurePtr& op = selection->empty;
    const std::size_t opCount = op->getNumberFields();
    const std::size_t recordCount = record->getNumberFields();
    selection->numberFields = opCount;
    selection->allRoots = BitSet(opCount);

    // For each record offset, the operation offsets to mark when it changes. Example: a record
    // with value 1, alarm 2, severity 3, status 4, message 5, and a request for alarm.status then
    // value. The operation has alarm 1, status 2, value 3, so the lists are 0:{2,3}, 1:{3}, 2:{2},
    // 4:{2}, and 3 and 5 stay empty.
    std::vector<std::vector<std::uint32_t>> targets(recordCount);
    for (const std::string& path : rootPaths) {
        const lumet::PVFieldPtr opField = op->getSubField(path);
        const lumet::PVFieldPtr recordField = record->getSubField(path);
        const Root root{static_cast<std::uint32_t>(opField->getFieldOffset()),
                        static_cast<std::uint32_t>(recordField->getFieldOffset()),
                        static_cast<std::uint32_t>(recordField->getNumberFields())};
        selection->roots.push_back(root);
        // Structures inside a root are skipped because their members have offsets, and so leaves,
        // of their own.
        for (std::uint32_t k = 0; k < root.numberFields; ++k)
            if (selection->recordFields[root.recordOffset + k]->getField()->getType() !=
                lumet::structure)
                selection->leaves.push_back({root.opOffset + k, root.recordOffset + k});
        selection->allRoots.set(root.opOffset);
        // Inside a root the layouts agree offset for offset.
        for (std::uint32_t k = 0; k < root.numberFields; ++k)
            targets[root.recordOffset + k].push_back(root.opOffset + k);
        // A record structure that encloses the root stands for all of it.
        for (const PVStructure* parent = recordField->getParent(); parent;
             parent = parent->getParent())
            targets[parent->getFieldOffset()].push_back(root.opOffset);
    }
    // The lists are flattened into one array, with the targets of offset i at recordStart[i] up to
    // recordStart[i + 1]. In the example above recordStart becomes 0, 2, 3, 4, 4, 5, 5.
    selection->recordStart.reserve(recordCount + 1);
    for (std::size_t offset = 0; offset < recordCount; ++offset) {
        const auto& list = targets[offset];
        selection->recordStart.push_back(
            static_cast<std::uint32_t>(selection->recordTargets.size()));
        selection->recordTargets.insert(selection->recordTargets.end(), list.begin(), list.end());
        if (!list.empty()) selection->mappedOffsets.push_back(static_cast<std::uint32_t>(offset));
    }
    // The closing entry gives the last offset an end, so readers need no special case for it.
    selection->recordStart.push_back(static_cast<std::uint32_t>(selection->recordTargets.size()));

    selection->opEntries.resize(opCount);
    for (std::size_t offset = 0; offset < opCount; ++offset) {
        const PVField* field = selection->emptyFields[offset];
        OpEntry& entry = selection->opEntries[offset];
        entry.root = -1;
        entry.nextOffset = static_cast<std::uint32_t>(field->getNextFieldOffset());
        entry.rootsBegin = entry.rootsEnd = static_cast<std::uint32_t>(selection->opRoots.size());
        for (std::size_t k = 0; k < selection->roots.size(); ++k) {
            const Root& root = selection->roots[k];
            if (offset >= root.opOffset && offset < root.opOffset + root.numberFields) {
                entry.root = static_cast<std::int32_t>(k);
                break;
            }
        }
        // An offset outside the roots is a structure that encloses some. It gets the range of
        // roots lying between it and its next sibling: in the example offset 0 gets both roots and
        // alarm at 1 gets just status.
        if (entry.root < 0) {
            for (std::size_t k = 0; k < selection->roots.size(); ++k) {
                const Root& root = selection->roots[k];
                if (root.opOffset > offset && root.opOffset < entry.nextOffset)
                    selection->opRoots.push_back(static_cast<std::uint32_t>(k));
            }
            entry.rootsEnd = static_cast<std::uint32_t>(selection->opRoots.size());
        }
        if (field->getField()->getType() == lumet::scalarArray)
            selection->arrayOffsets.push_back(static_cast<std::uint32_t>(offset));
    }
    return selection;
}

PVStructurePtr FieldSelection::createPVStructure() const {
    return lumet::getLumetCreate()->createPVStructure(structure);
}

std::vector<PVField*> FieldSelection::fieldsByOffset(const PVStructurePtr& pv) {
    std::vector<PVField*> fields(pv->getNumberFields());
    for (std::size_t offset = 0; offset < fields.size(); ++offset)
        fields[offset] = fieldAt(*pv, offset);
    return fields;
}

// Adds to the bits already in out and does not clear them. A changed record structure marks the
// roots below it, or its own counterpart when it lies inside a root.
void FieldSelection::mapRecordChanges(const BitSet& recordChanged, BitSet& out) const {
    const std::size_t count = recordStart.size() - 1;
    for (lumet::int32 bit = recordChanged.nextSetBit(0); bit >= 0;) {
        const auto offset = static_cast<std::size_t>(bit);
        // Bits come in ascending order, so the first one past the record's layout ends the walk.
        if (offset >= count) break;
        for (std::uint32_t t = recordStart[offset]; t < recordStart[offset + 1]; ++t)
            out.set(recordTargets[t]);
        bit = recordChanged.nextSetBit(offset + 1);
    }
}

void FieldSelection::mapChangesSince(const std::vector<std::uint64_t>& lastChanges,
                                     std::uint64_t since, BitSet& out) const {
    for (std::uint32_t offset : mappedOffsets) {
        // Strictly later changes count: with since 7, a field last changed at 7 is skipped and one
        // at 8 is marked.
        if (offset >= lastChanges.size() || lastChanges[offset] <= since) continue;
        for (std::uint32_t t = recordStart[offset]; t < recordStart[offset + 1]; ++t)
            out.set(recordTargets[t]);
    }
}

// opFields must be the offset table of a structure with this selection's layout, as fieldsByOffset
// gives for one from createPVStructure, since the copies check no types.
void FieldSelection::copyFromRecord(const std::vector<PVField*>& opFields) const {
    // Leaf by leaf: each leaf's own copy needs no type test, unlike a whole-structure copy.
    for (const Leaf& leaf : leaves)
        opFields[leaf.opOffset]->copyUnchecked(*recordFields[leaf.recordOffset]);
}

// Returns true when at least one bit below numberFields was set. The source must have the
// selection's layout.
bool FieldSelection::copyToRecord(const PVStructure& from, const BitSet& bits) const {
    bool copied = false;
    lumet::int32 bit = bits.nextSetBit(0);
    while (bit >= 0 && static_cast<std::size_t>(bit) < numberFields) {
        const auto offset = static_cast<std::size_t>(bit);
        const OpEntry& entry = opEntries[offset];
        if (entry.root >= 0) {
            const Root& root = roots[static_cast<std::size_t>(entry.root)];
            const PVField* source = fieldAt(from, offset);
            // The shift within the root is kept: for a root at operation offset 1 and record
            // offset 2, bit 3 writes record offset 2 + (3 - 1) = 4.
            recordFields[root.recordOffset + (offset - root.opOffset)]->copyUnchecked(*source);
        } else {
            for (std::uint32_t k = entry.rootsBegin; k < entry.rootsEnd; ++k) {
                const Root& root = roots[opRoots[k]];
                recordFields[root.recordOffset]->copyUnchecked(*fieldAt(from, root.opOffset));
            }
        }
        copied = true;
        // The copy covered the field with all its subfields, so their bits are jumped over and
        // nothing is copied twice.
        bit = bits.nextSetBit(entry.nextOffset);
    }
    return copied;
}

// Resets the scalar arrays to those of the selection's own empty structure, which therefore must
// never be filled; other fields keep their values.
void FieldSelection::clearArrays(const std::vector<PVField*>& opFields) const {
    for (std::uint32_t offset : arrayOffsets) opFields[offset]->copyUnchecked(*emptyFields[offset]);
}

}  // namespace quarn::tessil::local
