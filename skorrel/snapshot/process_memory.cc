/*
 * Builds whole-buffer reads and NUL-terminated string reads on top of a subclass's ReadUpTo. Each
 * loop calls ReadUpTo again from where the last call stopped. It fails on -1, and on a read of 0
 * bytes, which counts as a short read.
 */
#include "skorrel/snapshot/process_memory.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace skorrel {
namespace {

// Strings are read through a stack buffer in pieces of at most this many bytes.
constexpr size_t kStringPieceSize = 4096;

}  // namespace

bool ProcessMemory::Read(WinVMAddress address, size_t size, void* buffer) const {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t bytes_read = ReadUpTo(address, size, out);
    if (bytes_read < 0) return false;
    if (bytes_read == 0) {
      LOG(ERROR) << "short read";
      return false;
    }
    // A subclass must never report more bytes than it was asked for.
    CHECK_LE(static_cast<size_t>(bytes_read), size);
    address += bytes_read;
    out += bytes_read;
    size -= bytes_read;
  }
  return true;
}

bool ProcessMemory::ReadCString(WinVMAddress address, std::string* string) const {
  return ReadCStringInternal(address, false, 0, string);
}

bool ProcessMemory::ReadCStringSizeLimited(WinVMAddress address, size_t limit, std::string* string) const {
  return ReadCStringInternal(address, true, limit, string);
}

bool ProcessMemory::ReadCStringInternal(WinVMAddress address, bool has_limit, size_t limit,
                                        std::string* string) const {
  std::string result;
  char piece[kStringPieceSize];
  // With a limit, each piece is capped at what remains of it. For example, a limit of 6 asks for 6
  // bytes; if none of them is a NUL, the loop ends with "unterminated string".
  while (!has_limit || result.size() < limit) {
    size_t want = kStringPieceSize;
    if (has_limit) want = std::min(want, limit - result.size());
    const ssize_t bytes_read = ReadUpTo(address, want, piece);
    if (bytes_read < 0) return false;
    if (bytes_read == 0) {
      LOG(ERROR) << "short read";
      return false;
    }
    // Only the bytes actually read are searched, so a NUL can end the string anywhere inside a
    // piece.
    const void* nul = std::memchr(piece, '\0', bytes_read);
    if (nul) {
      result.append(piece, static_cast<const char*>(nul) - piece);
      *string = std::move(result);
      return true;
    }
    result.append(piece, bytes_read);
    address += bytes_read;
  }
  LOG(ERROR) << "unterminated string";
  return false;
}

}  // namespace skorrel
