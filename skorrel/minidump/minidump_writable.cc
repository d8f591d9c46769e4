/*
 * Takes each piece of a minidump tree through freeze, layout and write, in that order. Layout
 * walks the tree twice, once per phase, in pre-order, aligning each piece, giving it an offset and
 * adding it to the write sequence. Writing then follows that sequence, so the file comes out in
 * one forward pass and every registered RVA or location descriptor is filled before any bytes are
 * written.
 */
#include "skorrel/minidump/minidump_writable.h"

#include <limits>

#include "base/logging.h"

namespace skorrel {

namespace {

// Source of padding bytes; padding never exceeds kMaximumAlignment minus one, so 16 zeroes cover
// it.
constexpr uint8_t kZeroes[16] = {};

}  // namespace

MinidumpWritable::~MinidumpWritable() = default;

bool MinidumpWritable::WriteEverything(FileWriterInterface* file_writer) {
  CHECK_EQ(state_, kStateMutable);
  if (!Freeze()) return false;
  CHECK_EQ(state_, kStateFrozen);

  std::vector<MinidumpWritable*> write_sequence;
  FileOffset offset = 0;
  // The late phase continues from the offset where the early phase ended, so late pieces come
  // after every early piece.
  if (!WillWriteAtOffset(kPhaseEarly, &offset, &write_sequence) ||
      !WillWriteAtOffset(kPhaseLate, &offset, &write_sequence)) {
    return false;
  }
  for (MinidumpWritable* writable : write_sequence) {
    if (!writable->WritePaddingAndObject(file_writer)) return false;
  }
  return true;
}

void MinidumpWritable::RegisterRVA(RVA* rva) {
  // Registration is allowed until layout, because the places are filled then.
  CHECK_LE(state_, kStateFrozen);
  registered_rvas_.push_back(rva);
}

void MinidumpWritable::RegisterRVA(RVA64* rva64) {
  CHECK_LE(state_, kStateFrozen);
  registered_rva64s_.push_back(rva64);
}

void MinidumpWritable::RegisterLocationDescriptor(MinidumpLocationDescriptor* location_descriptor) {
  CHECK_LE(state_, kStateFrozen);
  registered_location_descriptors_.push_back(location_descriptor);
}

void MinidumpWritable::RegisterLocationDescriptor(MinidumpLocationDescriptor64* location_descriptor64) {
  CHECK_LE(state_, kStateFrozen);
  registered_location_descriptor64s_.push_back(location_descriptor64);
}

bool MinidumpWritable::Freeze() {
  CHECK_EQ(state_, kStateMutable);
  state_ = kStateFrozen;
  for (MinidumpWritable* child : Children()) {
    if (!child->Freeze()) return false;
  }
  return true;
}

size_t MinidumpWritable::Alignment() { return 4; }

std::vector<MinidumpWritable*> MinidumpWritable::Children() { return {}; }

MinidumpWritable::Phase MinidumpWritable::WritePhase() { return kPhaseEarly; }

bool MinidumpWritable::WillWriteAtOffsetImpl(FileOffset offset) {
  CHECK_EQ(state_, kStateFrozen);
  const size_t size = SizeOfObject();
  // The 32-bit limit applies only when 32-bit places are registered: an offset of 2^32 fails here
  // with a 32-bit RVA but passes with only 64-bit ones.
  if (!registered_rvas_.empty() || !registered_location_descriptors_.empty()) {
    if (offset > std::numeric_limits<uint32_t>::max()) {
      LOG(ERROR) << "offset " << offset << " out of range";
      return false;
    }
    for (RVA* rva : registered_rvas_) *rva = static_cast<RVA>(offset);
    if (!registered_location_descriptors_.empty()) {
      if (size > std::numeric_limits<uint32_t>::max()) {
        LOG(ERROR) << "size " << size << " out of range";
        return false;
      }
      for (MinidumpLocationDescriptor* location : registered_location_descriptors_) {
        location->DataSize = static_cast<uint32_t>(size);
        location->Rva = static_cast<RVA>(offset);
      }
    }
  }
  for (RVA64* rva64 : registered_rva64s_) *rva64 = offset;
  for (MinidumpLocationDescriptor64* location : registered_location_descriptor64s_) {
    location->DataSize = size;
    location->Rva = offset;
  }
  // The places are filled once; keeping the pointers would invite a late second write.
  registered_rvas_.clear();
  registered_rva64s_.clear();
  registered_location_descriptors_.clear();
  registered_location_descriptor64s_.clear();
  return true;
}

bool MinidumpWritable::WillWriteAtOffset(Phase phase, FileOffset* offset,
                                         std::vector<MinidumpWritable*>* write_sequence) {
  FileOffset local_offset = *offset;
  // Children are visited in both phases, whatever this piece's phase, so a late piece under an
  // early parent is still found.
  if (phase == WritePhase()) {
    CHECK_EQ(state_, kStateFrozen);
    const size_t size = SizeOfObject();
    const size_t alignment = Alignment();
    CHECK_LE(alignment, kMaximumAlignment);
    leading_pad_bytes_ = 0;
    if (size != 0) {
      // Example: offset 13 with alignment 16 gives (16 - 13) % 16 = 3 pad bytes, placing the piece
      // at 16; an aligned offset gives 0, and an empty piece takes no padding.
      leading_pad_bytes_ = (alignment - local_offset % alignment) % alignment;
      local_offset += leading_pad_bytes_;
    }
    if (!WillWriteAtOffsetImpl(local_offset)) return false;
    local_offset += size;
    write_sequence->push_back(this);
    // Only pieces given an offset may be written, and WritePaddingAndObject checks this.
    state_ = kStateWritable;
  }
  for (MinidumpWritable* child : Children()) {
    if (!child->WillWriteAtOffset(phase, &local_offset, write_sequence)) return false;
  }
  *offset = local_offset;
  return true;
}

bool MinidumpWritable::WritePaddingAndObject(FileWriterInterface* file_writer) {
  CHECK_EQ(state_, kStateWritable);
  if (leading_pad_bytes_ && !file_writer->Write(kZeroes, leading_pad_bytes_)) return false;
  if (!WriteObject(file_writer)) return false;
  state_ = kStateWritten;
  return true;
}

}  // namespace skorrel
