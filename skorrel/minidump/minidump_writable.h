#ifndef SKORREL_MINIDUMP_MINIDUMP_WRITABLE_H_
#define SKORREL_MINIDUMP_MINIDUMP_WRITABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skorrel/minidump/minidump_format.h"
#include "skorrel/util/file_io.h"

namespace skorrel {

using FileOffset = uint64_t;

// A piece of a minidump file. The tree of pieces is frozen once (every piece fixes its contents
// and size), laid out once (every piece learns its offset and writes it into the places that
// refer to it) and written once, in one forward pass.
class MinidumpWritable {
 public:
  enum State {
    kStateMutable = 0,
    kStateFrozen,
    kStateWritable,
    kStateWritten,
  };

  enum Phase {
    kPhaseEarly = 0,
    kPhaseLate,
  };

  MinidumpWritable(const MinidumpWritable&) = delete;
  MinidumpWritable& operator=(const MinidumpWritable&) = delete;
  virtual ~MinidumpWritable();

  // Freezes, lays out and writes this tree, starting at the file's current position. Only for
  // the root.
  virtual bool WriteEverything(FileWriterInterface* file_writer);

  // Places that receive this piece's offset, or its size and offset, at layout. Each must stay
  // where it is until then.
  void RegisterRVA(RVA* rva);
  void RegisterRVA(RVA64* rva64);
  void RegisterLocationDescriptor(MinidumpLocationDescriptor* location_descriptor);
  void RegisterLocationDescriptor(MinidumpLocationDescriptor64* location_descriptor64);

 protected:
  // The gap that the format never relies on; a larger alignment is a programming error.
  static constexpr size_t kMaximumAlignment = 16;

  MinidumpWritable() = default;

  State state() const { return state_; }

  // Fixes what depends on the final contents. Overrides call this one first; it freezes the
  // children.
  virtual bool Freeze();
  // Bytes written by WriteObject(); only valid once frozen.
  virtual size_t SizeOfObject() = 0;
  virtual size_t Alignment();
  virtual std::vector<MinidumpWritable*> Children();
  virtual Phase WritePhase();
  // Told the offset at layout; overrides call this one, which fills the registered places.
  virtual bool WillWriteAtOffsetImpl(FileOffset offset);
  virtual bool WriteObject(FileWriterInterface* file_writer) = 0;

 private:
  // Lays out this piece (when it belongs to `phase`) and its children from `*offset` on.
  bool WillWriteAtOffset(Phase phase, FileOffset* offset, std::vector<MinidumpWritable*>* write_sequence);
  bool WritePaddingAndObject(FileWriterInterface* file_writer);

  std::vector<RVA*> registered_rvas_;
  std::vector<RVA64*> registered_rva64s_;
  std::vector<MinidumpLocationDescriptor*> registered_location_descriptors_;
  std::vector<MinidumpLocationDescriptor64*> registered_location_descriptor64s_;
  size_t leading_pad_bytes_ = 0;
  State state_ = kStateMutable;
};

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_WRITABLE_H_
