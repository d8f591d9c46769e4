/*
 * Reads a minidump through a FileReaderInterface, checking every read against the file's end and
 * charging it to a budget fixed at Initialize. Initialize learns the size and sets the budget.
 * ReadAt is the one place that seeks, reads and spends the budget. ReadBytes and the string
 * readers check sizes before allocating, then go through ReadAt. The free helpers check list
 * headers and locations against the same size.
 */
#include "skorrel/snapshot/minidump/minidump_file_reader.h"

#include "base/logging.h"
#include "base/strings/utf.h"

namespace skorrel::internal {
namespace {

// Every byte of a sound dump is read about once; strings and records shared by several owners a
// few times more. Beyond this a file is taken as hostile.
constexpr uint64_t kBudgetPerFileByte = 4;
// For a 10 MiB file the budget is 1 MiB plus 40 MiB. The base keeps a tiny file from having an
// almost-zero budget.
constexpr uint64_t kBudgetBase = 1 << 20;

}  // namespace

bool MinidumpFileReader::Initialize(FileReaderInterface* file) {
  file_ = file;
  // Seeking to the end yields the size. The position left there does not matter, since ReadAt
  // seeks before every read.
  const int64_t end = file->Seek(0, FileSeekWhence::kEnd);
  if (end < 0) {
    LOG(ERROR) << "minidump size unknown";
    return false;
  }
  size_ = static_cast<uint64_t>(end);
  budget_ = kBudgetBase + size_ * kBudgetPerFileByte;
  return true;
}

bool MinidumpFileReader::Fail(const char* problem, uint64_t offset, uint64_t size) {
  // Only the first failure of a reader is logged, so a chain of failing callers leaves one
  // message.
  if (!reported_) LOG(ERROR) << problem << " (offset " << offset << ", size " << size << ")";
  reported_ = true;
  return false;
}

bool MinidumpFileReader::Admit(uint64_t offset, uint64_t size) {
  // Comparing offset with size_ first keeps size_ - offset from wrapping. With size_ 100, offset
  // 90 and size 20, the read fails because 20 > 10.
  if (offset > size_ || size > size_ - offset) return Fail("minidump read past the end of the file", offset, size);
  if (size > budget_) return Fail("minidump records refer to more data than the file holds", offset, size);
  return true;
}

bool MinidumpFileReader::ReadAt(uint64_t offset, void* buffer, size_t size) {
  if (!Admit(offset, size)) return false;
  if (file_->Seek(static_cast<int64_t>(offset), FileSeekWhence::kBegin) != static_cast<int64_t>(offset) ||
      !file_->ReadExactly(buffer, size)) {
    return Fail("minidump read failed", offset, size);
  }
  // Charged only after a successful read, so a failed read costs no budget.
  budget_ -= size;
  return true;
}

bool MinidumpFileReader::ReadBytes(uint64_t offset, uint64_t size, std::vector<uint8_t>* bytes) {
  // Admitted before the allocation, which a lying size would otherwise make huge.
  if (!Admit(offset, size)) return false;
  // ReadAt admits again with the same values, which passes after the check above.
  bytes->resize(static_cast<size_t>(size));
  return ReadAt(offset, bytes->data(), bytes->size());
}

bool MinidumpFileReader::ReadUTF8String(RVA64 rva, std::string* string) {
  MinidumpUTF8String header;
  std::vector<uint8_t> bytes;
  if (!ReadAt(rva, &header) || !ReadBytes(rva + sizeof(header), header.Length, &bytes)) return false;
  string->assign(bytes.begin(), bytes.end());
  return true;
}

bool MinidumpFileReader::ReadUTF16String(RVA64 rva, std::string* string) {
  MinidumpString header;
  std::vector<uint8_t> bytes;
  // Clearing the low bit drops an odd trailing byte. Each byte pair is little-endian, so 0x41 0x00
  // becomes L'A'.
  if (!ReadAt(rva, &header) || !ReadBytes(rva + sizeof(header), header.Length & ~1u, &bytes)) return false;
  std::wstring wide(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  *string = base::WideToUTF8(wide);
  return true;
}

bool ReadListCount(MinidumpFileReader* reader, const MinidumpLocationDescriptor& location, uint32_t element_size,
                   const char* mismatch, uint32_t* count) {
  if (location.DataSize < sizeof(uint32_t)) {
    LOG(ERROR) << mismatch;
    return false;
  }
  if (!reader->ReadAt(location.Rva, count)) return false;
  // The product is computed in 64 bits, so a huge count cannot wrap. With element_size 8 and count
  // 3, DataSize must be exactly 28.
  if (location.DataSize != sizeof(uint32_t) + uint64_t{element_size} * *count) {
    LOG(ERROR) << mismatch;
    return false;
  }
  return true;
}

bool LocationInFile(const MinidumpFileReader& reader, const MinidumpLocationDescriptor& location) {
  // Checks Rva first so that size() - Rva cannot wrap.
  return location.Rva <= reader.size() && location.DataSize <= reader.size() - location.Rva;
}

}  // namespace skorrel::internal
