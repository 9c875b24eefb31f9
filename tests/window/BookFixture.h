#pragma once
// Book files for the window tests, made the way a binder makes them: some bytes
// standing for the viewer's program, then the header, then the archive, and the
// locator records pointing at the header.
#include "app/BookImage.h"
#include "app/StartUp.h"

#include <string>
#include <vector>

struct TBookEntry {
    std::string Name;
    std::string StoredPath;   // Windows form, "\pages\"
    std::string Content;
    int32_t ClaimedSize = -1;   // when not negative, the record claims this content size
};

// A small book: a titled start page, a titled page and an untitled page in a
// folder, and a file one folder deeper.
std::vector<TBookEntry> SampleEntries();
BookHeader SampleHeader();   // title "My Book", start page "C:\index.html", 600 x 400, keeps its size

// Writes the book to path. keepBytes, when not negative, cuts the file that many
// bytes behind the header's start.
TBookSource WriteBook(const std::string& path, const BookHeader& header, const std::vector<TBookEntry>& entries,
                      long keepBytes = -1);
// A program file without a book, with the unattached records.
TBookSource UnattachedBook(const std::string& path);

std::string ReadWholeFile(const std::string& path);

// Whether a descriptor of this process holds the file once named path (deleted
// since, or not): a deleted spool file's bytes live on while one does.
bool HeldOpen(const std::string& path);
