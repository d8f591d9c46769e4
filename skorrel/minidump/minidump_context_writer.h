#ifndef SKORREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
#define SKORREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_

#include <memory>

#include "skorrel/minidump/minidump_writable.h"
#include "skorrel/snapshot/cpu_context.h"

namespace skorrel {

// A thread's or an exception's register context as the format stores it.
class MinidumpContextWriter : public MinidumpWritable {
 public:
  // The writer for `context`'s kind; null (logged) for a kind the format has no context for.
  static std::unique_ptr<MinidumpContextWriter> CreateFromSnapshot(const CpuContext* context);
};

class MinidumpContextX86Writer final : public MinidumpContextWriter {
 public:
  explicit MinidumpContextX86Writer(const CpuContextX86& context);
  const internal::ContextX86& context() const { return context_; }

 protected:
  size_t SizeOfObject() override { return sizeof(context_); }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  internal::ContextX86 context_;
};

class MinidumpContextAMD64Writer final : public MinidumpContextWriter {
 public:
  explicit MinidumpContextAMD64Writer(const CpuContextX86_64& context);
  const internal::Context64& context() const { return context_; }
  bool has_cet_user_state() const { return has_cet_user_state_; }

 protected:
  size_t SizeOfObject() override;
  size_t Alignment() override { return 16; }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  internal::Context64 context_;
  internal::CetUserState cet_ = {};
  bool has_cet_user_state_ = false;
};

// The written size of an x86-64 context: with the CET user state, its extended area follows.
constexpr size_t kMinidumpContextAMD64Size = 1232;
constexpr size_t kMinidumpContextAMD64XStateOffset = 1296;
constexpr size_t kMinidumpContextAMD64FeaturesOffset = 1360;
constexpr size_t kMinidumpContextAMD64WithCetSize = kMinidumpContextAMD64FeaturesOffset + 16;

}  // namespace skorrel

#endif  // SKORREL_MINIDUMP_MINIDUMP_CONTEXT_WRITER_H_
