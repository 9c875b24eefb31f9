#pragma once
// The main window's routines that need no window: claiming the spool file and the
// unpack folder, sweeping what crashed viewers left, turning the book's stored
// paths into native ones, the title rule and the clean-up of the unpack folder.
// The rules of the book's stored paths themselves (NormalizeStoredPath and its
// neighbours) are the unpacking engine's too and stand below both.
#include "archive/StoredPaths.h"
#include "platform/FileSystem.h"

#include <string>

// NormalizeStoredPath and RemoveFolderTree keep their names at file scope; the
// viewer's own helpers beside them are in namespace viewer.
namespace viewer {

// The names in the private temporary folder are claimed, never merely chosen, so
// two viewers started together each get their own. Both make tempPath + the name
// for the first N from 0 at which nothing stands (a file, a folder, a link: any of
// them takes the name), lock what they made in lock for as long as it lives, and
// return its path. Throw EInOutError when it cannot be made.
// tempPath + "tf" + N + ".zlb", a new empty file.
std::string CreateSpoolFile(const std::string& tempPath, TPathLock& lock);
// tempPath + "td" + N + "/", a new empty folder.
std::string CreateUnpackDir(const std::string& tempPath, TPathLock& lock);
// Removes what viewers that ended without their clean-up left in tempPath (a kill,
// a lost display, a power cut): every td<N> folder and tf<N>.zlb file that no
// running viewer holds locked. Links of those names stay, never followed.
void SweepAbandoned(const std::string& tempPath);

// The start page less a drive prefix: "C:\pages\a.html" gives "pages\a.html";
// anything without ":\" at its second and third characters stays as it is.
std::string StartPageWithoutDrive(const std::string& S);

// The caption for a title text: BookTitle + " - " + Name, Name the text's file name
// when the text names an existing path inside unpackDir (compared in canonical
// form, ASCII letters raised), else the whole text.
std::string TitleCaption(const std::string& bookTitle, const std::string& unpackDir, const std::string& text);

}  // namespace viewer

// Deletes Folder with everything in it, depth first; links are removed, never
// followed. Silent: what cannot be deleted stays.
void RemoveFolderTree(const std::string& Folder);
