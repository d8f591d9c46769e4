/*
 * Parses and prints the eight comma-separated values a client passes to its handler: five handles,
 * then three addresses. InitializeFromString splits the text, checks the count, and converts each
 * piece in that fixed order. It becomes valid only after every piece succeeds.
 * StringRepresentation prints the same order with 0x prefixes, and the parser's base detection
 * reads those back. Its output therefore parses back to the same values.
 */
#include "skorrel/util/initial_client_data.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace skorrel {

namespace {

// Matches the characters that isspace accepts in the C locale. strtoull would skip these, so they
// are checked explicitly.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// C-style base detection ("0x" hexadecimal, "0" octal, else decimal); the whole piece must
// convert, and signs or leading white space are refused rather than silently accepted.
bool StringToUnsigned(const std::string& piece, uint64_t max, uint64_t* out) {
  if (piece.empty() || IsAsciiSpace(piece[0]) || piece[0] == '-') return false;
  // errno is cleared so that an ERANGE seen afterwards comes from this call alone.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(piece.c_str(), &end, 0);
  // Overflow, trailing characters, or nothing consumed all fail. For example, "0x1g" stops at 'g',
  // and "12 " leaves a space unconsumed.
  if (errno == ERANGE || end != piece.c_str() + piece.size() || end == piece.c_str()) return false;
  if (value > max) return false;
  *out = value;
  return true;
}

bool ConvertHandle(const std::string& piece, HANDLE* out) {
  uint64_t value = 0;
  // Values above 32 bits fail, and so does exactly 0xffffffff. The value 0xfffffffe is accepted.
  if (!StringToUnsigned(piece, UINT32_MAX, &value) || value == UINT32_MAX) {
    LOG(ERROR) << "could not convert '" << piece << "' to HANDLE";
    return false;
  }
  *out = Uint32ToHandle(static_cast<uint32_t>(value));
  return true;
}

bool ConvertAddress(const std::string& piece, WinVMAddress* out) {
  uint64_t value = 0;
  // Any 64-bit value is accepted, including 0.
  if (!StringToUnsigned(piece, UINT64_MAX, &value)) {
    LOG(ERROR) << "could not convert '" << piece << "' to WinVMAddress";
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

InitialClientData::InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                                     HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                                     HANDLE client_process, WinVMAddress crash_exception_information,
                                     WinVMAddress non_crash_exception_information,
                                     WinVMAddress debug_critical_section_address)
    : crash_exception_information_(crash_exception_information),
      non_crash_exception_information_(non_crash_exception_information),
      debug_critical_section_address_(debug_critical_section_address),
      request_crash_dump_(request_crash_dump),
      request_non_crash_dump_(request_non_crash_dump),
      non_crash_dump_completed_(non_crash_dump_completed),
      first_pipe_instance_(first_pipe_instance),
      client_process_(client_process),
      is_valid_(true) {}

bool InitialClientData::InitializeFromString(std::string_view text, bool log_failure) {
  // Validity is cleared first, so any failure leaves the object invalid. Fields converted before
  // the failing piece keep their new values.
  is_valid_ = false;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Every comma starts a new piece, so empty pieces are kept. A trailing comma makes a ninth,
    // empty piece, and empty text yields a single piece; both fail the count check.
    pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != 8) {
    // log_failure silences only this message. Conversion failures are always logged by the
    // converters.
    LOG_IF(ERROR, log_failure) << "expected 8 comma separated arguments";
    return false;
  }
  // The || chain stops at the first piece that does not convert.
  if (!ConvertHandle(pieces[0], &request_crash_dump_) || !ConvertHandle(pieces[1], &request_non_crash_dump_) ||
      !ConvertHandle(pieces[2], &non_crash_dump_completed_) || !ConvertHandle(pieces[3], &first_pipe_instance_) ||
      !ConvertHandle(pieces[4], &client_process_) || !ConvertAddress(pieces[5], &crash_exception_information_) ||
      !ConvertAddress(pieces[6], &non_crash_exception_information_) ||
      !ConvertAddress(pieces[7], &debug_critical_section_address_)) {
    return false;
  }
  is_valid_ = true;
  return true;
}

std::string InitialClientData::StringRepresentation() const {
  // Handles are printed as 32-bit values and addresses at full width. For example, handle 4 prints
  // as "0x4".
  return absl::StrFormat("0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x", HandleToUint32(request_crash_dump_),
                         HandleToUint32(request_non_crash_dump_), HandleToUint32(non_crash_dump_completed_),
                         HandleToUint32(first_pipe_instance_), HandleToUint32(client_process_),
                         crash_exception_information_, non_crash_exception_information_,
                         debug_critical_section_address_);
}

}  // namespace skorrel
