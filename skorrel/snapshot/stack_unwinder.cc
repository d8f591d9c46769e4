#include "skorrel/snapshot/stack_unwinder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "skorrel/snapshot/pe_image_types.h"

namespace skorrel {

namespace {

constexpr uint32_t kImageDirectoryEntryException = 3;
constexpr uint16_t kOptionalHeaderMagic64 = 0x20b;
constexpr uint32_t kSectionExecutable = 0x20000000;   // IMAGE_SCN_MEM_EXECUTE
constexpr uint32_t kSectionCode = 0x00000020;         // IMAGE_SCN_CNT_CODE
constexpr size_t kHeaderPage = 4096;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxSections = 96;
constexpr size_t kCodePageSize = 4096;
constexpr size_t kMaxCodePages = 512;
constexpr size_t kMaxUnwindInfos = 64 * 1024;
// The header, 256 code slots at most (an odd count is padded to even) and a chained entry.
constexpr size_t kMaxUnwindInfoBytes = sizeof(internal::UnwindInfoHeader) + 2 * 256 + sizeof(internal::RuntimeFunction);
constexpr int kRsp = 4;

template <class T>
bool Load(const std::vector<uint8_t>& bytes, size_t offset, T* value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(value, bytes.data() + offset, sizeof(T));
  return true;
}

}  // namespace

struct StackUnwinder::ModuleData {
  bool headers_read = false;
  bool is_64_bit = false;
  // Executable sections, as [begin, end) offsets into the image.
  std::vector<std::pair<uint64_t, uint64_t>> code;
  // Sorted by BeginAddress; empty when the image has none or it could not be used.
  std::vector<internal::RuntimeFunction> functions;
};

struct StackUnwinder::Registers64 {
  // In the order the unwind codes number them: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15.
  uint64_t r[16] = {};
  uint64_t rip = 0;
};

// The live part of one thread's stack, read at once: unwinding reads many words of it, and each
// read of the target costs far more than a copy.
class StackUnwinder::StackBytes {
 public:
  StackBytes(uint64_t start, std::vector<uint8_t> bytes, uint64_t low, uint64_t high)
      : start_(start), bytes_(std::move(bytes)), low_(low), high_(high) {}

  bool Read(uint64_t address, size_t size, uint64_t* value) const {
    *value = 0;
    if (address < start_ || address - start_ > bytes_.size() || bytes_.size() - (address - start_) < size) {
      return false;
    }
    std::memcpy(value, bytes_.data() + (address - start_), size);
    return true;
  }
  bool Contains(uint64_t address) const { return address >= low_ && address < high_; }
  uint64_t end() const { return start_ + bytes_.size(); }
  uint64_t high() const { return high_; }

 private:
  uint64_t start_;
  std::vector<uint8_t> bytes_;
  uint64_t low_;
  uint64_t high_;
};

StackUnwinder::StackUnwinder(const ProcessMemory* memory, std::vector<UnwindModule> modules,
                             uint64_t directory_budget)
    : memory_(memory), modules_(std::move(modules)), directory_budget_(directory_budget) {
  module_data_.resize(modules_.size());
}

StackUnwinder::~StackUnwinder() = default;

bool StackUnwinder::ReadTarget(uint64_t address, size_t size, void* buffer) {
  ++reads_;
  return memory_->Read(address, size, buffer);
}

int StackUnwinder::ModuleIndexFor(uint64_t address) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (address >= modules_[i].address && address - modules_[i].address < modules_[i].size) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

StackUnwinder::ModuleData* StackUnwinder::LoadModule(int index) {
  std::unique_ptr<ModuleData>& slot = module_data_[static_cast<size_t>(index)];
  if (slot) return slot.get();
  slot = std::make_unique<ModuleData>();
  ModuleData* data = slot.get();
  const UnwindModule& module = modules_[static_cast<size_t>(index)];

  // The headers are almost always within the first page; one read then serves them all.
  std::vector<uint8_t> headers(std::min<uint64_t>(kHeaderPage, module.size));
  ++reads_;
  const ssize_t got = memory_->ReadUpTo(module.address, headers.size(), headers.data());
  if (got <= 0) return data;
  headers.resize(static_cast<size_t>(got));

  internal::ImageDosHeader dos;
  if (!Load(headers, 0, &dos) || dos.e_magic != internal::kImageDosSignature || dos.e_lfanew < 0) return data;
  const size_t nt = static_cast<size_t>(dos.e_lfanew);
  uint32_t signature;
  internal::ImageFileHeader file;
  uint16_t magic;
  const size_t optional = nt + 4 + sizeof(file);
  const size_t sections = optional;  // plus SizeOfOptionalHeader, once known
  if (nt > kMaxHeaderBytes) return data;
  // Headers that run past the first page: read as much as they claim, within a bound.
  auto ensure = [&](size_t end) {
    if (end <= headers.size()) return true;
    if (end > kMaxHeaderBytes || end > module.size) return false;
    headers.resize(end);
    return ReadTarget(module.address, end, headers.data());
  };
  if (!ensure(optional + 2) || !Load(headers, nt, &signature) || signature != internal::kImageNtSignature ||
      !Load(headers, nt + 4, &file) || !Load(headers, optional, &magic)) {
    return data;
  }
  data->headers_read = true;
  data->is_64_bit = magic == kOptionalHeaderMagic64;
  const size_t section_table = sections + file.SizeOfOptionalHeader;
  const size_t section_count = std::min<size_t>(file.NumberOfSections, kMaxSections);
  if (ensure(section_table + section_count * sizeof(internal::ImageSectionHeader))) {
    for (size_t i = 0; i < section_count; ++i) {
      internal::ImageSectionHeader section;
      if (!Load(headers, section_table + i * sizeof(section), &section)) break;
      if (!(section.Characteristics & (kSectionExecutable | kSectionCode))) continue;
      const uint64_t begin = section.VirtualAddress;
      const uint64_t end = begin + std::max(section.VirtualSize, section.SizeOfRawData);
      if (begin < module.size) data->code.emplace_back(begin, std::min<uint64_t>(end, module.size));
    }
  }

  // Only x64 images carry the exception directory that describes how to unwind.
  if (magic != kOptionalHeaderMagic64) return data;
  using Optional64 = internal::ImageOptionalHeader<internal::Traits64>;
  uint32_t directory_count;
  internal::ImageDataDirectory directory;
  const size_t directory_offset = optional + offsetof(Optional64, DataDirectory) +
                                  kImageDirectoryEntryException * sizeof(internal::ImageDataDirectory);
  if (file.SizeOfOptionalHeader < offsetof(Optional64, DataDirectory) +
                                      (kImageDirectoryEntryException + 1) * sizeof(internal::ImageDataDirectory) ||
      !ensure(directory_offset + sizeof(directory)) ||
      !Load(headers, optional + offsetof(Optional64, NumberOfRvaAndSizes), &directory_count) ||
      directory_count <= kImageDirectoryEntryException || !Load(headers, directory_offset, &directory)) {
    return data;
  }
  if (directory.VirtualAddress == 0 || directory.Size < sizeof(internal::RuntimeFunction) ||
      directory.Size > kMaxExceptionDirectoryBytes || directory.VirtualAddress >= module.size ||
      module.size - directory.VirtualAddress < directory.Size || directory.Size > directory_budget_) {
    return data;
  }
  directory_budget_ -= directory.Size;
  std::vector<internal::RuntimeFunction> functions(directory.Size / sizeof(internal::RuntimeFunction));
  if (!ReadTarget(module.address + directory.VirtualAddress, functions.size() * sizeof(internal::RuntimeFunction),
                  functions.data())) {
    return data;
  }
  auto by_begin = [](const internal::RuntimeFunction& a, const internal::RuntimeFunction& b) {
    return a.BeginAddress < b.BeginAddress;
  };
  // The format asks for a sorted directory; one that is not is still searched right.
  if (!std::is_sorted(functions.begin(), functions.end(), by_begin)) {
    std::sort(functions.begin(), functions.end(), by_begin);
  }
  data->functions = std::move(functions);
  return data;
}

bool StackUnwinder::LookupFunction(uint64_t address, int* module_index, internal::RuntimeFunction* function) {
  const int index = ModuleIndexFor(address);
  if (index < 0) return false;
  const ModuleData* data = LoadModule(index);
  if (data->functions.empty()) return false;
  const uint64_t rva = address - modules_[static_cast<size_t>(index)].address;
  auto it = std::upper_bound(data->functions.begin(), data->functions.end(), rva,
                             [](uint64_t value, const internal::RuntimeFunction& f) { return value < f.BeginAddress; });
  if (it == data->functions.begin()) return false;
  --it;
  if (rva >= it->EndAddress) return false;
  *module_index = index;
  *function = *it;
  return true;
}

bool StackUnwinder::UnwindWithInfo(int module_index, const internal::RuntimeFunction& function,
                                   bool in_prolog_possible, const StackBytes& stack, Registers64* registers,
                                   bool* machine_frame) {
  const UnwindModule& module = modules_[static_cast<size_t>(module_index)];
  const uint64_t pc_rva = registers->rip - module.address;
  internal::RuntimeFunction current = function;
  *machine_frame = false;
  bool first = true;
  for (uint32_t depth = 0;; ++depth) {
    if (depth >= kMaxUnwindChainDepth) return false;
    if (current.UnwindData >= module.size) return false;
    // An entry whose data is another entry (low bit set) rather than unwind information.
    if (current.UnwindData & 1) {
      const uint64_t rva = current.UnwindData & ~uint64_t{1};
      if (module.size - rva < sizeof(current)) return false;
      if (!ReadTarget(module.address + rva, sizeof(current), &current)) return false;
      continue;
    }
    const uint64_t info_address = module.address + current.UnwindData;
    auto cached = unwind_info_.find(info_address);
    std::vector<uint8_t> read;
    const std::vector<uint8_t>* info = nullptr;
    if (cached != unwind_info_.end()) {
      info = &cached->second;
    } else {
      read.resize(std::min<uint64_t>(kMaxUnwindInfoBytes, module.size - current.UnwindData));
      // Unwind information lies packed together in its section: the pages read for one serve
      // the functions beside it. Only where a page cannot be read whole is the information read
      // by itself, as far as it goes.
      if (!ReadCode(info_address, read.size(), read.data())) {
        ++reads_;
        const ssize_t got = memory_->ReadUpTo(info_address, read.size(), read.data());
        read.resize(got > 0 ? static_cast<size_t>(got) : 0);
      }
      if (unwind_info_.size() < kMaxUnwindInfos) {
        info = &(unwind_info_[info_address] = std::move(read));
      } else {
        info = &read;
      }
    }
    internal::UnwindInfoHeader header;
    if (!Load(*info, 0, &header)) return false;
    const uint8_t version = header.VersionAndFlags & 7;
    const uint8_t flags = header.VersionAndFlags >> 3;
    if (version != 1 && version != 2) return false;
    const size_t count = header.CountOfCodes;
    if (info->size() < sizeof(header) + 2 * count) return false;
    const uint8_t* codes = info->data() + sizeof(header);
    const int frame_register = header.FrameRegisterAndOffset & 0xF;
    const uint64_t frame_offset = static_cast<uint64_t>(header.FrameRegisterAndOffset >> 4) * 16;

    // Only where the context interrupted the function can its prolog be unfinished; a return
    // address is always past it, and chained information describes a finished prolog.
    bool in_prolog = false;
    uint64_t prolog_offset = 0;
    if (first && in_prolog_possible && pc_rva >= current.BeginAddress &&
        pc_rva - current.BeginAddress < header.SizeOfProlog) {
      in_prolog = true;
      prolog_offset = pc_rva - current.BeginAddress;
    }
    auto executed = [&](size_t i) { return !in_prolog || codes[2 * i] <= prolog_offset; };
    auto slots = [&](size_t i) -> size_t {
      const uint8_t op = codes[2 * i + 1] & 0xF;
      const uint8_t op_info = codes[2 * i + 1] >> 4;
      switch (op) {
        case internal::kUwopPushNonvol:
        case internal::kUwopAllocSmall:
        case internal::kUwopSetFpreg:
        case internal::kUwopPushMachframe:
          return 1;
        case internal::kUwopAllocLarge:
          return op_info == 0 ? 2 : op_info == 1 ? 3 : 0;
        case internal::kUwopSaveNonvol:
        case internal::kUwopSaveXmm128:
          return 2;
        case internal::kUwopEpilogOrSaveXmm:
          return version == 2 ? 1 : 2;
        case internal::kUwopSaveNonvolFar:
        case internal::kUwopSpareOrSaveXmmFar:
        case internal::kUwopSaveXmm128Far:
          return 3;
        default:
          return 0;
      }
    };
    auto slot16 = [&](size_t i) { return static_cast<uint64_t>(codes[2 * i] | (codes[2 * i + 1] << 8)); };

    // Saves are addressed from the frame's base: the frame register's value less its offset
    // once the prolog has set it, the stack pointer before that.
    uint64_t frame_base = registers->r[kRsp];
    if (frame_register != 0) {
      for (size_t i = 0; i < count;) {
        const size_t n = slots(i);
        if (n == 0 || i + n > count) return false;
        if ((codes[2 * i + 1] & 0xF) == internal::kUwopSetFpreg && executed(i)) {
          frame_base = registers->r[frame_register] - frame_offset;
        }
        i += n;
      }
    }

    for (size_t i = 0; i < count;) {
      const uint8_t op = codes[2 * i + 1] & 0xF;
      const uint8_t op_info = codes[2 * i + 1] >> 4;
      const size_t n = slots(i);
      if (n == 0 || i + n > count) return false;
      // Epilog descriptions of version 2 say nothing about undoing the prolog.
      const bool apply = executed(i) && !(version == 2 && op == internal::kUwopEpilogOrSaveXmm);
      if (apply) {
        uint64_t& rsp = registers->r[kRsp];
        switch (op) {
          case internal::kUwopPushNonvol:
            if (!stack.Read(rsp, 8, &registers->r[op_info])) return false;
            rsp += 8;
            break;
          case internal::kUwopAllocLarge:
            rsp += op_info == 0 ? slot16(i + 1) * 8 : (slot16(i + 1) | (slot16(i + 2) << 16));
            break;
          case internal::kUwopAllocSmall:
            rsp += static_cast<uint64_t>(op_info) * 8 + 8;
            break;
          case internal::kUwopSetFpreg:
            if (frame_register == 0) return false;
            rsp = registers->r[frame_register] - frame_offset;
            break;
          case internal::kUwopSaveNonvol:
            if (!stack.Read(frame_base + slot16(i + 1) * 8, 8, &registers->r[op_info])) return false;
            break;
          case internal::kUwopSaveNonvolFar:
            if (!stack.Read(frame_base + (slot16(i + 1) | (slot16(i + 2) << 16)), 8, &registers->r[op_info])) {
              return false;
            }
            break;
          case internal::kUwopPushMachframe: {
            // The processor's own frame: the interrupted pc and stack pointer, after an error
            // code when op_info says there is one.
            if (op_info > 1) return false;
            const uint64_t base = rsp + static_cast<uint64_t>(op_info) * 8;
            uint64_t rip, new_rsp;
            if (!stack.Read(base, 8, &rip) || !stack.Read(base + 24, 8, &new_rsp)) return false;
            registers->rip = rip;
            rsp = new_rsp;
            *machine_frame = true;
            break;
          }
          default:  // saves of vector registers, which a stack walk does not need
            break;
        }
      }
      i += n;
    }

    first = false;
    if (!(flags & internal::kUnwindFlagChainInfo)) break;
    if (!Load(*info, sizeof(header) + 2 * (count + (count & 1)), &current)) return false;
  }
  if (!*machine_frame) {
    if (!stack.Read(registers->r[kRsp], 8, &registers->rip)) return false;
    registers->r[kRsp] += 8;
  }
  return true;
}

bool StackUnwinder::IsInModuleCode(uint64_t address) {
  const int index = ModuleIndexFor(address);
  if (index < 0) return false;
  const ModuleData* data = LoadModule(index);
  const uint64_t rva = address - modules_[static_cast<size_t>(index)].address;
  for (const auto& [begin, end] : data->code) {
    if (rva >= begin && rva < end) return true;
  }
  return false;
}

bool StackUnwinder::ReadCode(uint64_t address, size_t size, uint8_t* buffer) {
  for (size_t done = 0; done < size;) {
    const uint64_t at = address + done;
    const uint64_t page = at & ~uint64_t{kCodePageSize - 1};
    auto it = code_pages_.find(page);
    if (it == code_pages_.end()) {
      std::vector<uint8_t> bytes(kCodePageSize);
      if (!ReadTarget(page, bytes.size(), bytes.data())) bytes.clear();
      if (code_pages_.size() >= kMaxCodePages) {
        // Past the cache's bound each read goes to the target.
        const size_t n = std::min<size_t>(size - done, kCodePageSize - (at - page));
        if (bytes.empty()) return false;
        std::memcpy(buffer + done, bytes.data() + (at - page), n);
        done += n;
        continue;
      }
      it = code_pages_.emplace(page, std::move(bytes)).first;
    }
    if (it->second.empty()) return false;
    const size_t n = std::min<size_t>(size - done, kCodePageSize - (at - page));
    std::memcpy(buffer + done, it->second.data() + (at - page), n);
    done += n;
  }
  return true;
}

bool StackUnwinder::FollowsCall(uint64_t return_address) {
  constexpr size_t kLookBack = 7;
  if (return_address < kLookBack) return false;
  const int index = ModuleIndexFor(return_address - kLookBack);
  if (index < 0 || index != ModuleIndexFor(return_address - 1)) return false;
  uint8_t b[kLookBack];
  if (!ReadCode(return_address - kLookBack, kLookBack, b)) return false;
  // b[6] is the byte right before the return address. The call forms: E8 rel32, and FF /2 with
  // a register, [register], [rip+disp32], disp8 and disp32 operands, with and without SIB.
  auto is_ff2 = [](uint8_t modrm, int mod) { return (modrm >> 6) == mod && ((modrm >> 3) & 7) == 2; };
  if (b[2] == 0xE8) return true;                                  // call rel32
  if (b[5] == 0xFF && is_ff2(b[6], 3)) return true;               // call reg
  if (b[5] == 0xFF && is_ff2(b[6], 0) && (b[6] & 7) != 4 && (b[6] & 7) != 5) return true;  // call [reg]
  if (b[4] == 0xFF && is_ff2(b[5], 0) && (b[5] & 7) == 4 && (b[6] & 7) != 5) return true;  // call [sib]
  if (b[4] == 0xFF && is_ff2(b[5], 1) && (b[5] & 7) != 4) return true;                      // call [reg+d8]
  if (b[3] == 0xFF && is_ff2(b[4], 1) && (b[4] & 7) == 4) return true;                      // call [sib+d8]
  if (b[1] == 0xFF && is_ff2(b[2], 0) && (b[2] & 7) == 5) return true;                      // call [rip+d32]
  if (b[1] == 0xFF && is_ff2(b[2], 2) && (b[2] & 7) != 4) return true;                      // call [reg+d32]
  if (b[0] == 0xFF && is_ff2(b[1], 2) && (b[1] & 7) == 4) return true;                      // call [sib+d32]
  if (b[0] == 0xFF && is_ff2(b[1], 0) && (b[1] & 7) == 4 && (b[2] & 7) == 5) return true;  // call [sib+d32], no base
  return false;
}

bool StackUnwinder::Scan(const StackBytes& stack, uint64_t scan_from, size_t pointer_size, uint64_t* budget,
                         uint64_t* slot, uint64_t* value) {
  uint64_t address = (scan_from + pointer_size - 1) & ~uint64_t{pointer_size - 1};
  for (uint64_t words = 0; words < kMaxScanWordsPerFrame && *budget > 0; ++words, address += pointer_size) {
    --*budget;
    uint64_t candidate;
    if (!stack.Read(address, pointer_size, &candidate)) return false;
    if (IsInModuleCode(candidate) && FollowsCall(candidate)) {
      *slot = address;
      *value = candidate;
      return true;
    }
  }
  return false;
}

namespace {

// The live stack, from the stack pointer up to the top of the stack's range, at most
// kMaxStackBytes of it.
std::vector<uint8_t> ReadLiveStack(const ProcessMemory* memory, uint64_t sp, uint64_t high, uint64_t* reads) {
  const uint64_t size = std::min<uint64_t>(high - sp, kMaxStackBytes);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  ++*reads;
  if (memory->Read(sp, bytes.size(), bytes.data())) return bytes;
  // A range that is not wholly readable: as much as one read gives from the stack pointer.
  ++*reads;
  const ssize_t got = memory->ReadUpTo(sp, bytes.size(), bytes.data());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace

StackWalk StackUnwinder::Walk64(const CpuContextX86_64& context, uint64_t stack_low, uint64_t stack_high) {
  StackWalk walk;
  Registers64 registers;
  const uint64_t values[16] = {context.rax, context.rcx, context.rdx, context.rbx, context.rsp, context.rbp,
                               context.rsi, context.rdi, context.r8,  context.r9,  context.r10, context.r11,
                               context.r12, context.r13, context.r14, context.r15};
  std::copy(std::begin(values), std::end(values), registers.r);
  registers.rip = context.rip;
  walk.frames.push_back({registers.rip, registers.r[kRsp], FrameTrust::kContext, ModuleIndexFor(registers.rip)});
  if (stack_high <= stack_low || registers.r[kRsp] < stack_low || registers.r[kRsp] >= stack_high) return walk;
  const StackBytes stack(registers.r[kRsp], ReadLiveStack(memory_, registers.r[kRsp], stack_high, &reads_),
                         stack_low, stack_high);

  // The context's pc may be anywhere in its function, prolog included, and may be in a function
  // that never called anything; a return address never is.
  bool interrupted = true;
  uint64_t scan_budget = kMaxScanWordsPerThread;
  for (;;) {
    if (walk.frames.size() >= kMaxStackFrames) {
      walk.truncated = true;
      break;
    }
    Registers64 next = registers;
    FrameTrust trust = FrameTrust::kUnwind;
    bool found = false;
    bool machine_frame = false;
    int module_index;
    internal::RuntimeFunction function;
    // A return address may be the first byte after its function, when the call was its last
    // instruction: the call itself is what belongs to the caller.
    const uint64_t lookup = interrupted ? registers.rip : registers.rip - 1;
    if (LookupFunction(lookup, &module_index, &function)) {
      if (!UnwindWithInfo(module_index, function, interrupted, stack, &next, &machine_frame)) break;
      found = true;
      // What the image's own information gives is the stack's end when it leads nowhere.
      if (next.rip == 0 || (!machine_frame && ModuleIndexFor(next.rip) < 0)) break;
    } else if (interrupted) {
      // A function without unwind information is a leaf: nothing pushed but the return address.
      if (stack.Read(registers.r[kRsp], 8, &next.rip) && IsInModuleCode(next.rip)) {
        next.r[kRsp] = registers.r[kRsp] + 8;
        found = true;
      }
    }
    if (!found) {
      next = registers;
      const uint64_t rbp = registers.r[5];
      uint64_t saved_rbp, return_address;
      if (rbp >= registers.r[kRsp] && (rbp & 7) == 0 && stack.Read(rbp, 8, &saved_rbp) &&
          stack.Read(rbp + 8, 8, &return_address) && IsInModuleCode(return_address)) {
        next.r[5] = saved_rbp;
        next.rip = return_address;
        next.r[kRsp] = rbp + 16;
        trust = FrameTrust::kFramePointer;
        found = true;
      }
    }
    if (!found) {
      next = registers;
      uint64_t slot, value;
      if (!Scan(stack, registers.r[kRsp], 8, &scan_budget, &slot, &value)) {
        if (scan_budget == 0) walk.truncated = true;
        break;
      }
      next.rip = value;
      next.r[kRsp] = slot + 8;
      trust = FrameTrust::kScan;
    }
    // Every frame lies above the one it returns to and inside the stack: anything else is a
    // loop or garbage, where the walk ends with what it has.
    if (next.r[kRsp] <= registers.r[kRsp] || next.r[kRsp] > stack.high()) break;
    walk.frames.push_back({next.rip, next.r[kRsp], trust, ModuleIndexFor(next.rip)});
    interrupted = machine_frame;
    registers = next;
  }
  return walk;
}

StackWalk StackUnwinder::Walk32(const CpuContextX86& context, uint64_t stack_low, uint64_t stack_high) {
  StackWalk walk;
  uint64_t eip = context.eip, esp = context.esp, ebp = context.ebp;
  walk.frames.push_back({eip, esp, FrameTrust::kContext, ModuleIndexFor(eip)});
  if (stack_high <= stack_low || esp < stack_low || esp >= stack_high) return walk;
  const StackBytes stack(esp, ReadLiveStack(memory_, esp, stack_high, &reads_), stack_low, stack_high);
  uint64_t scan_budget = kMaxScanWordsPerThread;
  for (;;) {
    if (walk.frames.size() >= kMaxStackFrames) {
      walk.truncated = true;
      break;
    }
    uint64_t next_eip = 0, next_esp = 0, next_ebp = ebp;
    FrameTrust trust = FrameTrust::kFramePointer;
    uint64_t saved_ebp, return_address;
    if (ebp >= esp && (ebp & 3) == 0 && stack.Read(ebp, 4, &saved_ebp) && stack.Read(ebp + 4, 4, &return_address) &&
        IsInModuleCode(return_address)) {
      next_eip = return_address;
      next_esp = ebp + 8;
      next_ebp = saved_ebp;
    } else {
      uint64_t slot;
      if (!Scan(stack, esp, 4, &scan_budget, &slot, &next_eip)) {
        if (scan_budget == 0) walk.truncated = true;
        break;
      }
      next_esp = slot + 4;
      trust = FrameTrust::kScan;
    }
    if (next_esp <= esp || next_esp > stack.high()) break;
    walk.frames.push_back({next_eip, next_esp, trust, ModuleIndexFor(next_eip)});
    eip = next_eip;
    esp = next_esp;
    ebp = next_ebp;
  }
  return walk;
}

}  // namespace skorrel
