/*
 * Converts the stack stream between its structured form and bytes, and derives a crash signature
 * from a thread's frames. Encoding writes a header, then one entry per thread pointing at its
 * slice of a shared frame array, then all frames in thread order. Decoding takes the header, entry
 * and frame sizes from the header itself. From each possibly larger entry it reads only the fields
 * this code knows, and it checks every count and index before copying.
 */
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/str_format.h"

namespace skorrel {

namespace {

template <class T>
void Append(std::vector<uint8_t>* out, const T& value) {
  // Copies the value's bytes as they lie in memory, in host byte order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), bytes, bytes + sizeof(T));
}

// The highest trust value decoding accepts; FrameTrustName names 0 through this.
constexpr uint32_t kMaxTrust = 3;

}  // namespace

std::vector<uint8_t> EncodeStackStream(const StackStream& stream) {
  std::vector<uint8_t> out;
  MinidumpStackStreamHeader header = {};
  header.version = kMinidumpStackStreamVersion;
  header.header_size = sizeof(MinidumpStackStreamHeader);
  header.thread_count = static_cast<uint32_t>(stream.threads.size());
  header.thread_entry_size = sizeof(MinidumpStackThread);
  header.frame_entry_size = sizeof(MinidumpStackFrame);
  header.signature_frame_count = stream.signature_frame_count;
  header.crash_signature = stream.crash_signature;
  Append(&out, header);
  // Running total of frames, so each thread's first_frame indexes its own slice. With frame counts
  // 2 and 1, first_frame is 0, then 2.
  uint32_t first = 0;
  for (const StackStreamThread& thread : stream.threads) {
    const MinidumpStackThread entry = {thread.thread_id, thread.flags, static_cast<uint32_t>(thread.frames.size()),
                                       first};
    Append(&out, entry);
    first += static_cast<uint32_t>(thread.frames.size());
  }
  for (const StackStreamThread& thread : stream.threads) {
    for (const MinidumpStackFrame& frame : thread.frames) Append(&out, frame);
  }
  return out;
}

bool DecodeStackStream(const uint8_t* data, size_t size, size_t module_count, StackStream* stream,
                       std::string* error) {
  *stream = StackStream();
  // The output was cleared before any check, so each failure leaves it empty. The result is built
  // in a local and moved in only at the end.
  MinidumpStackStreamHeader header;
  if (size < sizeof(header)) {
    *error = absl::StrFormat("stack stream of %zu bytes is too small", size);
    return false;
  }
  std::memcpy(&header, data, sizeof(header));
  // Larger sizes are accepted so that a newer writer's header and entries are skipped. Requiring
  // header_size <= size keeps the subtraction below from wrapping.
  if (header.version < kMinidumpStackStreamVersion || header.header_size < sizeof(header) ||
      header.header_size > size || header.thread_entry_size < sizeof(MinidumpStackThread) ||
      header.frame_entry_size < sizeof(MinidumpStackFrame)) {
    *error = absl::StrFormat("stack stream header version %u sizes %u %u %u not usable", header.version,
                             header.header_size, header.thread_entry_size, header.frame_entry_size);
    return false;
  }
  const uint64_t after_header = size - header.header_size;
  // Dividing instead of multiplying avoids overflow. A 200-byte stream with a 40-byte header and
  // 20-byte entries allows at most 8 threads.
  if (header.thread_count > after_header / header.thread_entry_size) {
    *error = absl::StrFormat("stack stream thread_count %u out of range", header.thread_count);
    return false;
  }
  const uint64_t frames_offset = header.header_size + uint64_t{header.thread_count} * header.thread_entry_size;
  // Trailing bytes short of a whole entry are dropped: 120 bytes of 40-byte entries give 3 frames,
  // and so do 130.
  const uint64_t frame_array = (size - frames_offset) / header.frame_entry_size;
  // Threads may not share frames: what is decoded never outgrows the stream's own bytes.
  uint64_t total_frames = 0;
  StackStream out;
  out.signature_frame_count = header.signature_frame_count;
  out.crash_signature = header.crash_signature;
  for (uint32_t t = 0; t < header.thread_count; ++t) {
    MinidumpStackThread entry;
    std::memcpy(&entry, data + header.header_size + uint64_t{t} * header.thread_entry_size, sizeof(entry));
    // first_frame is checked before the subtraction, so the subtraction cannot wrap.
    if (entry.frame_count > kMinidumpStackMaxFrames || entry.first_frame > frame_array ||
        entry.frame_count > frame_array - entry.first_frame) {
      *error = absl::StrFormat("stack stream thread %u frames %u at %u out of range", t, entry.frame_count,
                               entry.first_frame);
      return false;
    }
    total_frames += entry.frame_count;
    // Bounds the sum over all threads, not just each slice. Counts 3 and 1 over a 3-frame array
    // fail on the second thread even though each slice fits.
    if (total_frames > frame_array) {
      *error = absl::StrFormat("stack stream threads claim %u frames of %u", total_frames, frame_array);
      return false;
    }
    StackStreamThread thread;
    thread.thread_id = entry.thread_id;
    thread.flags = entry.flags;
    for (uint32_t f = 0; f < entry.frame_count; ++f) {
      MinidumpStackFrame frame;
      std::memcpy(&frame, data + frames_offset + (uint64_t{entry.first_frame} + f) * header.frame_entry_size,
                  sizeof(frame));
      // A frame may name no module; otherwise its index must fall inside the dump's module list.
      if ((frame.module_index != kMinidumpStackNoModule && frame.module_index >= module_count) ||
          frame.trust > kMaxTrust) {
        *error = absl::StrFormat("stack stream thread %u frame %u module_index %u trust %u out of range", t, f,
                                 frame.module_index, frame.trust);
        return false;
      }
      thread.frames.push_back(frame);
    }
    out.threads.push_back(std::move(thread));
  }
  *stream = std::move(out);
  return true;
}

std::string ModuleBaseName(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

uint64_t CrashSignature(const std::vector<MinidumpStackFrame>& frames, const std::vector<std::string>& module_names,
                        uint32_t* frame_count) {
  const size_t count = std::min(frames.size(), kCrashSignatureFrames);
  *frame_count = static_cast<uint32_t>(count);
  // No frames give 0 without hashing, rather than the hash's starting value.
  if (count == 0) return 0;
  // FNV-1a 64 offset basis; each byte is XORed in, then multiplied by the FNV prime.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < count; ++i) {
    const MinidumpStackFrame& frame = frames[i];
    std::string line;
    // Indexes past module_names fall back to the pc form, like frames outside every module.
    if (frame.module_index != kMinidumpStackNoModule && frame.module_index < module_names.size()) {
      line = ModuleBaseName(module_names[frame.module_index]);
      // Only ASCII A to Z are lowered, so "Crash_Target.EXE" becomes "crash_target.exe" whatever
      // the locale.
      for (char& c : line) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      line += absl::StrFormat("+0x%x\n", frame.module_offset);
    } else {
      line = absl::StrFormat("?+0x%x\n", frame.instruction_pointer);
    }
    for (unsigned char c : line) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

// %016x zero-pads, so 0xab gives "00000000000000ab".
std::string CrashSignatureText(uint64_t signature) { return absl::StrFormat("%016x", signature); }

const char* FrameTrustName(uint32_t trust) {
  switch (trust) {
    case 0:
      return "context";
    case 1:
      return "unwind";
    case 2:
      return "frame_pointer";
    case 3:
      return "scan";
    default:
      return "unknown";
  }
}

}  // namespace skorrel
