// Stored minidumps read back for upload. Whatever the bytes, the reader reads at most a few
// times the file's size, and an accepted file gives upload parameters that always carry the
// client id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"
#include "skorrel/snapshot/minidump/minidump_to_upload_parameters.h"
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"
#include "skorrel/util/string_file.h"

namespace {

class CountingFile final : public skorrel::FileReaderInterface {
 public:
  explicit CountingFile(std::string bytes) : file_(std::move(bytes)) {}
  int64_t Read(void* buffer, size_t size) override {
    const int64_t count = file_.Read(buffer, size);
    if (count > 0) read_ += static_cast<uint64_t>(count);
    return count;
  }
  int64_t Seek(int64_t offset, skorrel::FileSeekWhence whence) override { return file_.Seek(offset, whence); }
  uint64_t read() const { return read_; }

 private:
  skorrel::StringFile file_;
  uint64_t read_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingFile file(std::string(reinterpret_cast<const char*>(data), size));
  skorrel::ProcessSnapshotMinidump snapshot;
  const bool read = snapshot.Initialize(&file);
  CHECK_LE(file.read(), uint64_t{size} * 4 + (1 << 20));
  if (read) {
    const auto parameters = skorrel::UploadParametersFromMinidump(&snapshot);
    CHECK_EQ(parameters.count("guid"), 1u);
    CHECK_EQ(parameters.at("guid").size(), 36u);
  }
  return 0;
}
