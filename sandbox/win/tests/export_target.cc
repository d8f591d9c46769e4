// A library with one export, which a sandboxed test child finds rewritten once it maps it.
extern "C" __declspec(dllexport) int ExportedAnswer() { return 1; }
