#pragma once
// The book's rules for its own path texts, which the archive stores in Windows
// form ("\pages\img\"): how the viewer turns an entry's StoredPath into a folder
// inside the unpack folder. The viewer's start-up and the unpacking engine both
// place entries by them, so they stand here, below both.
#include <string>

// Drops the first character and every backslash that directly follows another.
// Works on the archive's Windows form: "\pages\\img\" gives "pages\img\".
std::string NormalizeStoredPath(const std::string& T);

namespace viewer {

// P up to and including its last backslash or colon; empty when it has neither.
std::string StoredFolderPart(const std::string& P);
// Backslashes to '/', for joining book text to a native path.
std::string ToNativeSeparators(const std::string& bookPath);

}  // namespace viewer
