/*
 * Builds one compiled policy table from file rules and a call router on it, then serves any number
 * of children from them. Per child, NewSession makes an inheritable section, and Serve (called
 * directly or through StartServedChild) maps it, copies the table behind the channel area and
 * starts an IpcServer on the channels. StartServedChild runs Serve from `before_resume`, so each
 * child's server is up before the child runs. All sessions share the table, router and wait pool,
 * so the broker must outlive its children's use of them.
 */
#include "sandbox/win/tests/test_broker.h"

#include <cstring>

#include "base/logging.h"
#include "sandbox/win/src/nt_entry_table.h"

namespace sandbox {

TestBroker::TestBroker(const std::wstring& allowed_folder, bool with_open_rules, const std::wstring& image_pattern) {
  FillNtEntryTable();
  RuleSet rules;
  std::vector<IpcTag> tags = {IpcTag::kNtCreateFile, IpcTag::kNtQueryAttributesFile, IpcTag::kNtSetInfoRename};
  if (with_open_rules) tags.push_back(IpcTag::kNtOpenFile);
  for (IpcTag tag : tags) {
    RuleBuilder builder(ASK_BROKER);
    CHECK(builder.AddStringMatch(kRuleMustHold, kFileName, allowed_folder + L"\\*"));
    CHECK(AddRule(&rules, tag, &builder));
  }
  if (!image_pattern.empty()) {
    RuleBuilder builder(ASK_BROKER);
    // Unlike the file rules, the image pattern is matched as given, with nothing appended.
    CHECK(builder.AddStringMatch(kRuleMustHold, 0, image_pattern));
    CHECK(AddRule(&rules, IpcTag::kNtCreateSection, &builder));
  }
  table_ = NewPolicyTable();
  CHECK(Compile(rules, table_.get()));
  router_ = std::make_unique<CallRouter>(table_.get(), nullptr);
}

TestBroker::~TestBroker() {
  // Stops every server before any session's section handle is closed; otherwise each session would
  // be destroyed whole in turn.
  for (auto& session : sessions_) session->server.reset();
}

TestBroker::Session* TestBroker::NewSession() {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  auto session = std::make_unique<Session>();
  // Inheritable, so the child finds the section at the value the broker holds; the size is
  // channels plus table.
  session->section.Set(::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kSectionSize, nullptr));
  CHECK(session->section.is_valid());
  sessions_.push_back(std::move(session));
  return sessions_.back().get();
}

bool TestBroker::Serve(Session* session, HANDLE child_process, DWORD child_process_id) {
  void* view = ::MapViewOfFile(session->section.get(), FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize);
  if (!view) return false;
  // Layout: channel area first, then the rules at offset kIpcChannelAreaSize.
  std::memcpy(static_cast<uint8_t*>(view) + kIpcChannelAreaSize, table_.get(), kPolicyTableSize);
  session->server_view = static_cast<uint8_t*>(view);
  // The pool and router are shared by every session's server.
  session->server = std::make_unique<IpcServer>(child_process, child_process_id, &pool_, router_.get());
  return session->server->Start(view, kIpcChannelAreaSize, kIpcChannelSize);
}

bool TestBroker::StartServedChild(Session* session, const std::wstring& arguments,
                                  testing_support::ChildProcess* child, testing_support::LaunchOptions options) {
  // Forced on, since the child reaches its section only through an inherited handle.
  options.inherit_handles = true;
  // Runs while the child is still suspended, so the server is answering before the child's first
  // call.
  options.before_resume = [this, session](HANDLE process, DWORD process_id) {
    return Serve(session, process, process_id);
  };
  return child->Start(ChildCommand(arguments), options);
}

std::wstring NtPath(const std::wstring& path) { return L"\\??\\" + path; }

// Decimal, the form the test child parses from its command line.
std::wstring HandleText(HANDLE handle) { return std::to_wstring(reinterpret_cast<uintptr_t>(handle)); }

std::wstring ChildCommand(const std::wstring& arguments) {
  return L"\"" + testing_support::BinPath(L"sandbox_ipc_test_child.exe") + L"\" " + arguments;
}

}  // namespace sandbox
