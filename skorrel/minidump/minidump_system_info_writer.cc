/*
 * Fills the fixed system-information record from a system snapshot and writes it as one raw block,
 * with the CSD version string as its only child. InitializeFromSnapshot must run first, because it
 * creates the string writer that Children returns and that fills CSDVersionRva at layout. The Cpu
 * field takes the x86 layout for 32-bit x86 and a feature bitmap for x86-64, and stays zeroed for
 * every other architecture.
 */
#include "skorrel/minidump/minidump_system_info_writer.h"

#include <cstring>
#include <string>

#include "base/logging.h"

namespace skorrel {

namespace {

// Maps the snapshot's architecture to the record's code. Reaching the default is a programming
// error, and 0 is returned if execution goes on past NOTREACHED.
uint16_t ProcessorArchitecture(CpuArchitecture architecture) {
  switch (architecture) {
    case kCpuArchitectureX86:
      return kMinidumpProcessorArchitectureX86;
    case kCpuArchitectureX86_64:
      return kMinidumpProcessorArchitectureAMD64;
    case kCpuArchitectureARM:
      return kMinidumpProcessorArchitectureARM;
    case kCpuArchitectureARM64:
      return kMinidumpProcessorArchitectureARM64;
    case kCpuArchitectureRISCV64:
      return kMinidumpProcessorArchitectureRISCV64;
    default:
      NOTREACHED();
      return 0;
  }
}

bool Bit(uint64_t word, int bit) { return (word >> bit) & 1; }

}  // namespace

namespace internal {

// Sets bit `feature` for each row whose `present` is true, and row 2 is always set, so the result
// is never zero. Example: if only the MMX and SSE bits of leaf 1 are set, rows 2, 3 and 6 apply,
// giving 0x4C.
uint64_t ProcessorFeaturesBitmap(const SystemSnapshot& system) {
  const uint64_t features = system.CpuX86Features();  // leaf 1: ECX high, EDX low
  const uint64_t extended = system.CpuX86ExtendedFeatures();
  const uint32_t leaf7 = system.CpuX86Leaf7Features();
  struct {
    int feature;
    bool present;
  } const kBits[] = {
      {2, true},                           // compare-exchange 64
      {3, Bit(features, 23)},              // MMX
      {6, Bit(features, 25)},              // SSE
      {7, Bit(extended, 31)},              // 3DNow!
      {8, Bit(features, 4)},               // time stamp counter
      {9, Bit(features, 6)},               // physical address extension
      {10, Bit(features, 26)},             // SSE2
      {11, system.CpuX86SupportsDAZ()},    // denormals are zero
      {12, system.NXEnabled()},            // no-execute
      {13, Bit(features, 32 + 0)},         // SSE3
      {14, Bit(features, 32 + 13)},        // compare-exchange 128
      {17, Bit(features, 32 + 26)},        // XSAVE
      {22, Bit(leaf7, 0)},                 // FS/GS base access
      {28, Bit(features, 32 + 30)},        // RDRAND
      {32, Bit(extended, 27)},             // RDTSCP
  };
  uint64_t bitmap = 0;
  for (const auto& bit : kBits) {
    if (bit.present) bitmap |= uint64_t{1} << bit.feature;
  }
  return bitmap;
}

}  // namespace internal

void MinidumpSystemInfoWriter::InitializeFromSnapshot(const SystemSnapshot* system) {
  CHECK_EQ(state(), kStateMutable);
  const CpuArchitecture architecture = system->GetCpuArchitecture();
  system_info_.ProcessorArchitecture = ProcessorArchitecture(architecture);
  const uint32_t revision = system->CpuRevision();
  // The high 16 bits become the level and the low 16 bits the revision, so 0x00060003 gives level
  // 6, revision 3.
  system_info_.ProcessorLevel = static_cast<uint16_t>(revision >> 16);
  system_info_.ProcessorRevision = static_cast<uint16_t>(revision);
  system_info_.NumberOfProcessors = system->CpuCount();
  system_info_.ProductType = system->OSServer() ? kMinidumpProductTypeServer : kMinidumpProductTypeWorkstation;
  int major, minor, bugfix;
  std::string build;
  system->OSVersion(&major, &minor, &bugfix, &build);
  system_info_.MajorVersion = static_cast<uint32_t>(major);
  system_info_.MinorVersion = static_cast<uint32_t>(minor);
  // The bugfix part of the OS version is stored as the build number, and the platform id below is
  // the same for every snapshot.
  system_info_.BuildNumber = static_cast<uint32_t>(bugfix);
  system_info_.PlatformId = kMinidumpPlatformIdWin32NT;
  csd_version_ = std::make_unique<MinidumpUTF16StringWriter>(build);
  // The string writer writes its offset here at layout; system_info_ is a member, so this address
  // stays fixed until then.
  csd_version_->RegisterRVA(&system_info_.CSDVersionRva);

  if (architecture == kCpuArchitectureX86) {
    const std::string vendor = system->CpuVendor();
    // At most sizeof(VendorId) bytes are copied, with no terminator, so a shorter vendor leaves
    // the rest zero.
    std::memcpy(system_info_.Cpu.X86CpuInfo.VendorId, vendor.data(),
                std::min(vendor.size(), sizeof(system_info_.Cpu.X86CpuInfo.VendorId)));
    system_info_.Cpu.X86CpuInfo.VersionInformation = system->CpuX86Signature();
    system_info_.Cpu.X86CpuInfo.FeatureInformation = static_cast<uint32_t>(system->CpuX86Features());
    // The extended-features word is stored only for these two vendors; for the others the field
    // stays unset.
    if (vendor == "AuthenticAMD" || vendor == "HygonGenuine") {
      system_info_.Cpu.X86CpuInfo.AMDExtendedCpuFeatures = static_cast<uint32_t>(system->CpuX86ExtendedFeatures());
    }
  } else if (architecture == kCpuArchitectureX86_64) {
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[0] = internal::ProcessorFeaturesBitmap(*system);
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[1] = 0;
  }
}

std::vector<MinidumpWritable*> MinidumpSystemInfoWriter::Children() { return {csd_version_.get()}; }

bool MinidumpSystemInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&system_info_, sizeof(system_info_));
}

}  // namespace skorrel
