#pragma once
// The main window's routines that need no window: naming the spool file and the
// unpack folder, turning the book's stored paths into native ones, the title rule
// and the clean-up of the unpack folder.
#include <string>

// tempPath + "tf" + N + ".zlb" for the first N for which no file exists (a folder
// of that name does not count). Creates nothing.
std::string ChooseSpoolFileName(const std::string& tempPath);
// tempPath + "td" + N + "/" for the first N for which no folder exists (a file of
// that name does not count). Creates nothing.
std::string ChooseUnpackDir(const std::string& tempPath);

// Drops the first character and every backslash that directly follows another.
// Works on the archive's Windows form: "\pages\\img\" gives "pages\img\".
std::string NormalizeStoredPath(const std::string& T);
// P up to and including its last backslash or colon; empty when it has neither.
std::string StoredFolderPart(const std::string& P);
// The start page less a drive prefix: "C:\pages\a.html" gives "pages\a.html";
// anything without ":\" at its second and third characters stays as it is.
std::string StartPageWithoutDrive(const std::string& S);
// Backslashes to '/', for joining book text to a native path.
std::string ToNativeSeparators(const std::string& bookPath);

// The caption for a title text: BookTitle + " - " + Name, Name the text's file name
// when the text names an existing path inside unpackDir (compared in canonical
// form, ASCII letters raised), else the whole text.
std::string TitleCaption(const std::string& bookTitle, const std::string& unpackDir, const std::string& text);

// Deletes Folder with everything in it, depth first; links are removed, never
// followed. Silent: what cannot be deleted stays.
void RemoveFolderTree(const std::string& Folder);
