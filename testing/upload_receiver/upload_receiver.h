#ifndef TESTING_UPLOAD_RECEIVER_UPLOAD_RECEIVER_H_
#define TESTING_UPLOAD_RECEIVER_UPLOAD_RECEIVER_H_

#include <map>
#include <optional>
#include <string>

namespace testing_support {

// The test side of upload_receiver.py, which runs test programs declared with UPLOAD_RECEIVER.
class UploadReceiver {
 public:
  // One request the receiver kept.
  struct Upload {
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;  // as sent, before gunzip
    std::string form;  // the multipart form
    std::map<std::string, std::string> fields;
    struct File {
      std::string filename;
      std::string content_type;
      std::string data;
    };
    std::map<std::string, File> files;
  };

  // False when the program does not run under the receiver.
  static bool Available();
  // The receiver's URL followed by `path` (which starts with "/").
  static std::string Url(const std::string& path);
  // The `number`-th request (from 1) kept under `key`, when it arrived.
  static std::optional<Upload> Received(const std::string& key, int number);
  // How many requests arrived under `key`.
  static int Count(const std::string& key);
  // A key no other test of this run uses.
  static std::string UniqueKey(const std::string& prefix);
};

}  // namespace testing_support

#endif  // TESTING_UPLOAD_RECEIVER_UPLOAD_RECEIVER_H_
