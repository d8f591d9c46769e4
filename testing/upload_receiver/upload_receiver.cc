/*
 * Reads requests kept as files under the folder named by UPLOAD_RECEIVER_DIR, for tests that send
 * to the URL in UPLOAD_RECEIVER_URL. Each request has its own folder, DIR\key\number, with the key
 * made file-safe. Received rebuilds an Upload from that folder's files. Count probes numbers from
 * 1 upward, and UniqueKey gives each test its own key.
 */
#include "testing/upload_receiver/upload_receiver.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/strings/utf.h"

namespace testing_support {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(base::UTF8ToWide(path).c_str(), std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Keeps the first 100 characters and turns each one outside letters, digits, '.', '_' and '-' into
// '_'. For example, "a b/c" becomes "a_b_c", and an empty name becomes "_". Distinct names can
// collide: "a b" and "a/b" both become "a_b".
std::string SafeName(const std::string& name) {
  std::string safe;
  for (const char c : name.substr(0, 100)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    safe += keep ? c : '_';
  }
  return safe.empty() ? "_" : safe;
}

// For example, key "x y", number 2 and DIR "C:\r" give "C:\r\x_y\2".
std::string Directory(const std::string& key, int number) {
  return Variable("UPLOAD_RECEIVER_DIR") + "\\" + SafeName(key) + "\\" + std::to_string(number);
}

}  // namespace

bool UploadReceiver::Available() {
  return !Variable("UPLOAD_RECEIVER_URL").empty() && !Variable("UPLOAD_RECEIVER_DIR").empty();
}

std::string UploadReceiver::Url(const std::string& path) { return Variable("UPLOAD_RECEIVER_URL") + path; }

std::optional<UploadReceiver::Upload> UploadReceiver::Received(const std::string& key, int number) {
  const std::string directory = Directory(key, number);
  // Written last: its presence means every other file is complete.
  if (!ReadWholeFile(directory + "\\request.json")) return std::nullopt;
  Upload upload;
  upload.target = ReadWholeFile(directory + "\\target").value_or("");
  upload.body = ReadWholeFile(directory + "\\body").value_or("");
  upload.form = ReadWholeFile(directory + "\\form").value_or("");
  std::istringstream headers(ReadWholeFile(directory + "\\headers").value_or(""));
  // Splits each line at its first ": ". A repeated header name keeps its last value, and lines
  // without ": " are dropped.
  for (std::string line; std::getline(headers, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) upload.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  std::istringstream field_names(ReadWholeFile(directory + "\\field-names").value_or(""));
  for (std::string name; std::getline(field_names, name);) {
    upload.fields[name] = ReadWholeFile(directory + "\\field-" + SafeName(name)).value_or("");
  }
  std::istringstream file_names(ReadWholeFile(directory + "\\file-names").value_or(""));
  // Each line holds a name, a filename and a content type separated by tabs; missing parts stay
  // empty.
  for (std::string line; std::getline(file_names, line);) {
    std::istringstream parts(line);
    std::string name;
    Upload::File file;
    std::getline(parts, name, '\t');
    std::getline(parts, file.filename, '\t');
    std::getline(parts, file.content_type, '\t');
    file.data = ReadWholeFile(directory + "\\file-" + SafeName(name)).value_or("");
    upload.files[name] = std::move(file);
  }
  return upload;
}

int UploadReceiver::Count(const std::string& key) {
  int count = 0;
  while (ReadWholeFile(Directory(key, count + 1) + "\\request.json")) ++count;
  return count;
}

std::string UploadReceiver::UniqueKey(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id keeps keys apart across processes, and the counter keeps them apart across
  // calls within one process.
  return prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

}  // namespace testing_support
