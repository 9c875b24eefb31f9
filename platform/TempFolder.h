#pragma once
// The user's private temporary folder: $TMPDIR (else /tmp) + "/book-viewer-<uid>/".
// Naming it creates nothing. Whatever first creates a file or folder in it calls
// PrepareTempFolder, which makes it with mode 0700 when missing and refuses it
// unless it is a real folder (no link) owned by this user with mode 0700 exactly.
// The predictable names the viewer uses inside it are then safe from other users
// of a shared /tmp.
#include <string>

// GetTempPath and GetTempFileName stand in for the system's calls of those
// names; the helpers of our own are in namespace platform.
namespace platform {

// The system's folder for temporary files: $TMPDIR, else /tmp; no trailing separator.
std::string TempRoot();

// Throws EInOutError when the folder cannot be made or is not safe to use.
void PrepareTempFolder(const std::string& tempPath);

}  // namespace platform

// Always ends in the separator.
std::string GetTempPath();

// Creates a new empty file folder + prefix + unique hex digits + ".tmp" that did
// not exist before, and returns its path. Throws EInOutError on failure.
std::string GetTempFileName(const std::string& folder, const std::string& prefix);
