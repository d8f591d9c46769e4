/*
 * Builds the module information stream as a tree of writers. The stream record points at a process
 * annotation dictionary and a module list. The module list holds one link per module that has
 * something to record, and each module record points at up to three annotation writers. Every
 * parent registers its children's location fields in Freeze, after all additions are done, and
 * lists those children in the same order from Children. Parts with nothing in them are never
 * attached, so their location fields stay zero.
 */
#include "skorrel/minidump/minidump_module_skorrel_info_writer.h"

#include <limits>

#include "base/logging.h"
#include "skorrel/minidump/minidump_counted_list.h"

namespace skorrel {

MinidumpModuleSkorrelInfoWriter::MinidumpModuleSkorrelInfoWriter() {
  // Set here so every record carries its version, even when it is built through the setters alone.
  record_.version = kMinidumpModuleSkorrelInfoVersion;
}

MinidumpModuleSkorrelInfoWriter::~MinidumpModuleSkorrelInfoWriter() = default;

void MinidumpModuleSkorrelInfoWriter::InitializeFromSnapshot(const ModuleSnapshot* module_snapshot) {
  CHECK_EQ(state(), kStateMutable);
  // Initialization runs only once, onto a writer with no parts yet.
  CHECK(!list_annotations_ && !simple_annotations_ && !annotation_objects_);

  auto list_annotations = std::make_unique<MinidumpUTF8StringListWriter>();
  list_annotations->InitializeFromVector(module_snapshot->AnnotationsVector());
  // A part with nothing in it is destroyed here, which leaves its location in record_ zero.
  if (list_annotations->IsUseful()) SetListAnnotations(std::move(list_annotations));

  auto simple_annotations = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  simple_annotations->InitializeFromMap(module_snapshot->AnnotationsSimpleMap());
  if (simple_annotations->IsUseful()) SetSimpleAnnotations(std::move(simple_annotations));

  auto annotation_objects = std::make_unique<MinidumpAnnotationListWriter>();
  annotation_objects->InitializeFromList(module_snapshot->AnnotationObjects());
  if (annotation_objects->IsUseful()) SetAnnotationObjects(std::move(annotation_objects));
}

void MinidumpModuleSkorrelInfoWriter::SetListAnnotations(
    std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations) {
  CHECK_EQ(state(), kStateMutable);
  list_annotations_ = std::move(list_annotations);
}

void MinidumpModuleSkorrelInfoWriter::SetSimpleAnnotations(
    std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations) {
  CHECK_EQ(state(), kStateMutable);
  simple_annotations_ = std::move(simple_annotations);
}

void MinidumpModuleSkorrelInfoWriter::SetAnnotationObjects(
    std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects) {
  CHECK_EQ(state(), kStateMutable);
  annotation_objects_ = std::move(annotation_objects);
}

bool MinidumpModuleSkorrelInfoWriter::IsUseful() const {
  // Any one attached part makes the module worth a link.
  return list_annotations_ || simple_annotations_ || annotation_objects_;
}

bool MinidumpModuleSkorrelInfoWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // Registered after the base Freeze succeeds, once the parts can no longer change.
  if (list_annotations_) list_annotations_->RegisterLocationDescriptor(&record_.list_annotations);
  if (simple_annotations_) simple_annotations_->RegisterLocationDescriptor(&record_.simple_annotations);
  if (annotation_objects_) annotation_objects_->RegisterLocationDescriptor(&record_.annotation_objects);
  return true;
}

size_t MinidumpModuleSkorrelInfoWriter::SizeOfObject() { return sizeof(record_); }

// The order matches the registration in Freeze; absent parts are skipped.
std::vector<MinidumpWritable*> MinidumpModuleSkorrelInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (list_annotations_) children.push_back(list_annotations_.get());
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (annotation_objects_) children.push_back(annotation_objects_.get());
  return children;
}

bool MinidumpModuleSkorrelInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&record_, sizeof(record_));
}

MinidumpModuleSkorrelInfoListWriter::MinidumpModuleSkorrelInfoListWriter() = default;

MinidumpModuleSkorrelInfoListWriter::~MinidumpModuleSkorrelInfoListWriter() = default;

void MinidumpModuleSkorrelInfoListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& module_snapshots) {
  CHECK(modules_.empty());
  for (size_t index = 0; index < module_snapshots.size(); ++index) {
    auto module = std::make_unique<MinidumpModuleSkorrelInfoWriter>();
    module->InitializeFromSnapshot(module_snapshots[index]);
    // The link keeps the position in module_snapshots, not in this list. With three modules where
    // only the second has annotations, one link with index 1 is written.
    if (module->IsUseful()) AddModule(std::move(module), index);
  }
}

bool MinidumpModuleSkorrelInfoListWriter::AddModule(std::unique_ptr<MinidumpModuleSkorrelInfoWriter> module,
                                                    size_t minidump_module_list_index) {
  CHECK_EQ(state(), kStateMutable);
  CHECK(module);
  // Rejected before anything is stored, so links_ and modules_ stay the same length.
  if (minidump_module_list_index > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "minidump_module_list_index " << minidump_module_list_index << " out of range";
    return false;
  }
  MinidumpModuleSkorrelInfoLink link = {};
  link.minidump_module_list_index = static_cast<uint32_t>(minidump_module_list_index);
  links_.push_back(link);
  modules_.push_back(std::move(module));
  return true;
}

bool MinidumpModuleSkorrelInfoListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // AddModule always pushes to both vectors together, so the sizes match.
  CHECK_EQ(links_.size(), modules_.size());
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  // Pairs by index: module i fills the location field of link i.
  for (size_t i = 0; i < modules_.size(); ++i) modules_[i]->RegisterLocationDescriptor(&links_[i].location);
  return true;
}

size_t MinidumpModuleSkorrelInfoListWriter::SizeOfObject() {
  return internal::SizeOfCountedRecords<MinidumpModuleSkorrelInfoLink>(links_.size());
}

std::vector<MinidumpWritable*> MinidumpModuleSkorrelInfoListWriter::Children() {
  return internal::ChildrenOf(modules_);
}

bool MinidumpModuleSkorrelInfoListWriter::WriteObject(FileWriterInterface* file_writer) {
  // Writes the links as counted records, in the order the modules were added.
  return internal::WriteCountedRecords(file_writer, links_);
}

MinidumpSkorrelInfoWriter::MinidumpSkorrelInfoWriter() { skorrel_info_.version = kMinidumpSkorrelInfoVersion; }

MinidumpSkorrelInfoWriter::~MinidumpSkorrelInfoWriter() = default;

void MinidumpSkorrelInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process_snapshot) {
  CHECK_EQ(state(), kStateMutable);
  // Only the first initialization is accepted; the ids and the address mask are plain fields that
  // later setters simply overwrite.
  CHECK(!simple_annotations_ && !module_list_);

  SetReportID(process_snapshot->ReportID());
  SetClientID(process_snapshot->ClientID());

  auto simple_annotations = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  simple_annotations->InitializeFromMap(process_snapshot->AnnotationsSimpleMap());
  if (simple_annotations->IsUseful()) SetSimpleAnnotations(std::move(simple_annotations));

  auto module_list = std::make_unique<MinidumpModuleSkorrelInfoListWriter>();
  module_list->InitializeFromSnapshot(process_snapshot->Modules());
  // The module list is attached only when at least one module produced a link.
  if (module_list->IsUseful()) SetModuleList(std::move(module_list));

  // Without a system snapshot, the address mask keeps its initial value.
  if (const SystemSnapshot* system = process_snapshot->System()) SetAddressMask(system->AddressMask());
}

void MinidumpSkorrelInfoWriter::SetReportID(const UUID& report_id) {
  CHECK_EQ(state(), kStateMutable);
  skorrel_info_.report_id = report_id;
}

void MinidumpSkorrelInfoWriter::SetClientID(const UUID& client_id) {
  CHECK_EQ(state(), kStateMutable);
  skorrel_info_.client_id = client_id;
}

void MinidumpSkorrelInfoWriter::SetSimpleAnnotations(
    std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations) {
  CHECK_EQ(state(), kStateMutable);
  simple_annotations_ = std::move(simple_annotations);
}

void MinidumpSkorrelInfoWriter::SetModuleList(std::unique_ptr<MinidumpModuleSkorrelInfoListWriter> module_list) {
  CHECK_EQ(state(), kStateMutable);
  module_list_ = std::move(module_list);
}

void MinidumpSkorrelInfoWriter::SetAddressMask(uint64_t address_mask) {
  CHECK_EQ(state(), kStateMutable);
  skorrel_info_.address_mask = address_mask;
}

bool MinidumpSkorrelInfoWriter::IsUseful() const {
  // A report or client id counts when it differs from a default-constructed UUID; the address mask
  // alone never makes the stream useful.
  return skorrel_info_.report_id != UUID() || skorrel_info_.client_id != UUID() || simple_annotations_ ||
         module_list_;
}

bool MinidumpSkorrelInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  // Locations are filled only for parts that were attached; the others stay zero in skorrel_info_.
  if (simple_annotations_) simple_annotations_->RegisterLocationDescriptor(&skorrel_info_.simple_annotations);
  if (module_list_) module_list_->RegisterLocationDescriptor(&skorrel_info_.module_list);
  return true;
}

size_t MinidumpSkorrelInfoWriter::SizeOfObject() { return sizeof(skorrel_info_); }

std::vector<MinidumpWritable*> MinidumpSkorrelInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (module_list_) children.push_back(module_list_.get());
  return children;
}

// Writes the fixed record only; the dictionary and module list follow as children at their
// registered locations.
bool MinidumpSkorrelInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&skorrel_info_, sizeof(skorrel_info_));
}

}  // namespace skorrel
