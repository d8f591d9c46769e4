/*
 * Collects the upload form fields from a process snapshot. Annotations are merged with emplace, so
 * a key that is already present keeps its value and the newer value is only logged. The keys this
 * code builds itself go through InsertOrReplace instead, so they override any annotation with the
 * same name.
 */
#include "skorrel/snapshot/minidump/minidump_to_upload_parameters.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"

namespace skorrel {
namespace {

// Only annotation objects of this type become fields; all others are skipped.
constexpr uint16_t kAnnotationTypeString = 1;

// The last write wins: the earlier value is logged and then replaced.
void InsertOrReplace(std::map<std::string, std::string>* parameters, const std::string& key, const std::string& value) {
  const auto [it, inserted] = parameters->emplace(key, value);
  if (!inserted) {
    VLOG(1) << "duplicate key " << key << ", discarding value " << it->second;
    it->second = value;
  }
}

}  // namespace

std::map<std::string, std::string> UploadParametersFromMinidump(const ProcessSnapshot* process_snapshot) {
  std::map<std::string, std::string> parameters = process_snapshot->AnnotationsSimpleMap();

  std::string list_annotations;
  for (const ModuleSnapshot* module : process_snapshot->Modules()) {
    for (const auto& [key, value] : module->AnnotationsSimpleMap()) {
      if (!parameters.emplace(key, value).second) {
        VLOG(1) << "duplicate key " << key << ", discarding value " << value;
      }
    }
    // Each entry is followed by a newline: entries "a" and "b" build "a\nb\n", which the pop_back
    // below trims to "a\nb".
    for (const std::string& annotation : module->AnnotationsVector()) {
      list_annotations += annotation;
      list_annotations += '\n';
    }
    for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      if (annotation.type != kAnnotationTypeString) continue;
      // The value bytes are copied into the string as they are, with no check of their encoding.
      const std::string value(annotation.value.begin(), annotation.value.end());
      if (!parameters.emplace(annotation.name, value).second) {
        VLOG(1) << "duplicate annotation name " << annotation.name << ", discarding value " << value;
      }
    }
  }

  if (!list_annotations.empty()) {
    list_annotations.pop_back();
    InsertOrReplace(&parameters, "list_annotations", list_annotations);
  }

  const UUID& id = process_snapshot->ClientID();
  // The id's parts print as zero-padded lowercase hex in groups of 8, 4, 4, 4 and 12 digits,
  // joined by hyphens.
  InsertOrReplace(&parameters, "guid",
                  absl::StrFormat("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.data_1, id.data_2, id.data_3,
                                  id.data_4[0], id.data_4[1], id.data_4[2], id.data_4[3], id.data_4[4], id.data_4[5],
                                  id.data_4[6], id.data_4[7]));

  // The handler's signature of the crashed thread's top frames, for the server to group reports.
  const auto* minidump = dynamic_cast<const ProcessSnapshotMinidump*>(process_snapshot);
  // A snapshot of any other kind yields no stack here, so it never gets this field.
  const StackStream* stack = minidump ? minidump->Stack() : nullptr;
  // A signature with zero frames is left out rather than sent empty.
  if (stack && stack->signature_frame_count != 0) {
    InsertOrReplace(&parameters, "crash_signature", CrashSignatureText(stack->crash_signature));
  }
  return parameters;
}

}  // namespace skorrel
