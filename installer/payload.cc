/*
 * Unpacks the installer's payload from its own resources into a work directory. Resources are
 * enumerated type by type, in the order kCompressedType, kCabinetType, kUncompressedType.
 * OnResourceName hands each named resource to TakePayloadResource, which fills the archive or
 * setup slot of a shared ExtractionState. After a pass, UnpackPayload records the type for any
 * slot that pass filled. Only when all three passes succeed and both slots are filled does it
 * write the archive, then the setup program. A cabinet setup is then expanded to setup.exe and the
 * cabinet deleted.
 */
#include "installer/payload.h"

#include "installer/cabinet.h"
#include "installer/payload_slots.h"
#include "installer/scoped_handle.h"
#include "installer/wide_string.h"
#include "installer/work_directory.h"

namespace installer {
namespace {

constexpr wchar_t kExpandedSetupName[] = L"setup.exe";
// Largest single WriteFile request, which keeps each count inside a DWORD. A 20 MiB resource goes
// out as 8, 8 and 4 MiB.
constexpr size_t kWriteChunk = 0x800000;

// Returning FALSE stops EnumResourceNamesW for the current type only. Only a rejection by
// TakePayloadResource sets state->error. The other early stops leave the slot empty, and
// UnpackPayload reports that as not found unless another type fills it.
BOOL CALLBACK OnResourceName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  auto* state = reinterpret_cast<ExtractionState*>(context);
  // Named entries sort before numbered ones, so every name has been seen by now.
  if (IS_INTRESOURCE(name)) return FALSE;
  HRSRC resource = ::FindResourceW(module, name, type);
  if (!resource) return FALSE;
  const DWORD size = ::SizeofResource(module, resource);
  // A zero-sized resource is never loaded, so it ends the pass like a failed lookup.
  HGLOBAL loaded = size ? ::LoadResource(module, resource) : nullptr;
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  if (!bytes) return FALSE;
  return TakePayloadResource(state, name, bytes, size) ? TRUE : FALSE;
}

// Clears path so both appends start from an empty string. Returns false when directory plus name
// do not fit in kPathCapacity.
bool BuildPath(wchar_t (&path)[kPathCapacity], const wchar_t* directory, const wchar_t* name) {
  path[0] = L'\0';
  return AppendString(path, kPathCapacity, directory) && AppendString(path, kPathCapacity, name);
}

}  // namespace

ExitResult UnpackPayload(HMODULE module, const wchar_t* work_directory, UnpackedPayload* payload) {
  ExtractionState state;
  static constexpr const wchar_t* kTypes[] = {kCompressedType, kCabinetType, kUncompressedType};
  for (const wchar_t* type : kTypes) {
    // Snapshots taken so a slot's type is recorded only by the pass that filled it, never
    // overwritten by a later type.
    const bool archive_filled_before = state.archive.filled();
    const bool setup_filled_before = state.setup.filled();
    // The result only says whether the callback stopped early; a missing type is not an error.
    ::EnumResourceNamesW(module, type, OnResourceName, reinterpret_cast<LONG_PTR>(&state));
    // The exit code depends on whether an earlier, completed pass already recorded an archive
    // type. Two archives under one type give kArchiveUnavailable, because neither type was
    // recorded yet. An archive under one type plus a bad name under a later one give
    // kSetupUnavailable.
    if (state.error) {
      return Fail(state.archive.type[0] ? kSetupUnavailable : kArchiveUnavailable, state.error);
    }
    if (state.archive.filled() && !archive_filled_before) CopyString(state.archive.type, kResourceTypeCapacity, type);
    if (state.setup.filled() && !setup_filled_before) CopyString(state.setup.type, kResourceTypeCapacity, type);
  }
  // Both checks run only after all three types were searched, so nothing is on disk when either
  // slot is missing.
  if (!state.archive.filled()) return Fail(kArchiveUnavailable, ERROR_FILE_NOT_FOUND);
  if (!state.setup.filled()) return Fail(kSetupUnavailable, ERROR_FILE_NOT_FOUND);

  wchar_t path[kPathCapacity];
  if (!BuildPath(path, work_directory, state.archive.name)) return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
  // Stored before the write, so the caller has the path to remove even if this or a later step
  // fails.
  CopyString(payload->archive_path, kPathCapacity, path);
  CopyString(payload->archive_type, kResourceTypeCapacity, state.archive.type);
  if (!WriteResourceToFile(state.archive.bytes, state.archive.size, path)) {
    return Fail(kArchiveUnavailable, ::GetLastError());
  }

  // An uncompressed setup is written straight to setup.exe. A cabinet or patch is written under
  // its resource name.
  const bool setup_is_program = lstrcmpW(state.setup.type, kUncompressedType) == 0;
  if (!BuildPath(path, work_directory, setup_is_program ? kExpandedSetupName : state.setup.name)) {
    return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
  }
  CopyString(payload->setup_path, kPathCapacity, path);
  CopyString(payload->setup_type, kResourceTypeCapacity, state.setup.type);
  if (!WriteResourceToFile(state.setup.bytes, state.setup.size, path)) {
    return Fail(kSetupWriteFailed, ::GetLastError());
  }

  if (lstrcmpW(state.setup.type, kCabinetType) == 0) {
    wchar_t expanded[kPathCapacity];
    if (!BuildPath(expanded, work_directory, kExpandedSetupName)) return Fail(kPathTooLong, ERROR_FILENAME_EXCED_RANGE);
    // The error is taken right after expansion so the cabinet's removal cannot replace it in the
    // failure result.
    const bool expanded_ok = ExpandCabinet(path, expanded);
    const DWORD error = ::GetLastError();
    DeleteWithRetry(path);
    // Switched to the expanded name even on failure: the cabinet is already deleted, so the
    // caller's cleanup targets setup.exe.
    CopyString(payload->setup_path, kPathCapacity, expanded);
    if (!expanded_ok) return Fail(kSetupUnavailable, error);
  }
  return {};
}

bool WriteResourceToFile(const void* bytes, size_t size, const wchar_t* path) {
  // CREATE_ALWAYS replaces any existing file. DELETE access lets the same handle mark the file for
  // deletion when a write fails.
  ScopedHandle file(::CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;
  const auto* next = static_cast<const unsigned char*>(bytes);
  size_t remaining = size;
  while (remaining > 0) {
    // The count is capped at kWriteChunk before narrowing to DWORD, so a size above 4 GiB cannot
    // wrap.
    const DWORD chunk = static_cast<DWORD>(remaining < kWriteChunk ? remaining : kWriteChunk);
    DWORD written = 0;
    const BOOL wrote = ::WriteFile(file.get(), next, chunk, &written, nullptr);
    // A reported success that wrote nothing would loop forever. It is treated as ERROR_WRITE_FAULT
    // so the last error is never zero.
    if (!wrote || written == 0) {
      const DWORD error = wrote ? ERROR_WRITE_FAULT : ::GetLastError();
      // No half-written archive may stay behind for setup to trip over.
      MarkForDeletion(file.get());
      file.Close();
      ::SetLastError(error);
      return false;
    }
    next += written;
    remaining -= written;
  }
  // Returned rather than ignored because a flush failure can surface only when the handle closes.
  return file.Close();
}

}  // namespace installer
