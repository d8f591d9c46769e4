#ifndef SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
#define SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_TO_UPLOAD_PARAMETERS_H_

#include <map>
#include <string>

#include "skorrel/snapshot/process_snapshot.h"

namespace skorrel {

// The text fields of a report's upload form: the process's annotations, then each module's in
// module order (the first value of a name wins), the modules' list annotations joined as
// "list_annotations", the client id as "guid", and, for a stored dump with a stack stream, its
// crash signature as "crash_signature".
std::map<std::string, std::string> UploadParametersFromMinidump(const ProcessSnapshot* process_snapshot);

}  // namespace skorrel

#endif  // SKORREL_SNAPSHOT_MINIDUMP_MINIDUMP_TO_UPLOAD_PARAMETERS_H_
