// A target's address space made of the fuzzer's bytes: after a flags byte, chunks of
// [4-byte offset from the base][2-byte length][that many bytes], each mapped at base + offset.
// Reads inside one chunk succeed, reads that start in one and run off it are partial copies,
// and everything else is unreadable, as memory of another process is.
#ifndef HARROWIND_FUZZ_FIXTURE_MEMORY_H_
#define HARROWIND_FUZZ_FIXTURE_MEMORY_H_

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "skorrel/snapshot/process_memory.h"
#include "skorrel/snapshot/target_decoders.h"

namespace fuzz {

class FixtureMemory final : public skorrel::ProcessMemory, public skorrel::internal::TargetReader {
 public:
  FixtureMemory(const uint8_t* data, size_t size, uint64_t base) {
    size_t i = 0;
    while (size - i >= 6) {
      uint32_t offset;
      uint16_t length;
      std::memcpy(&offset, data + i, 4);
      std::memcpy(&length, data + i + 4, 2);
      i += 6;
      const size_t taken = std::min<size_t>(length, size - i);
      chunks_.push_back({base + offset, std::vector<uint8_t>(data + i, data + i + taken)});
      i += taken;
    }
  }

  skorrel::internal::RawRead ReadRaw(uint64_t address, size_t size, void* buffer,
                                     size_t* bytes_read) const override {
    *bytes_read = 0;
    if (size == 0) return skorrel::internal::RawRead::kComplete;
    const Chunk* chunk = Find(address);
    if (!chunk) return skorrel::internal::RawRead::kFailed;
    const size_t available = chunk->bytes.size() - (address - chunk->address);
    *bytes_read = std::min(size, available);
    std::memcpy(buffer, chunk->bytes.data() + (address - chunk->address), *bytes_read);
    return *bytes_read == size ? skorrel::internal::RawRead::kComplete : skorrel::internal::RawRead::kPartialCopy;
  }

 private:
  struct Chunk {
    uint64_t address;
    std::vector<uint8_t> bytes;
  };

  // The last chunk holding `address`, so that a later chunk overlays an earlier one.
  const Chunk* Find(uint64_t address) const {
    for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
      if (address >= it->address && address - it->address < it->bytes.size()) return &*it;
    }
    return nullptr;
  }

  ssize_t ReadUpToImpl(uint64_t address, size_t size, void* buffer) const override {
    size_t read = 0;
    if (size == 0) return 0;
    const skorrel::internal::RawRead result = ReadRaw(address, size, buffer, &read);
    return result == skorrel::internal::RawRead::kFailed ? -1 : static_cast<ssize_t>(read);
  }

  std::vector<Chunk> chunks_;
};

}  // namespace fuzz

#endif  // HARROWIND_FUZZ_FIXTURE_MEMORY_H_
