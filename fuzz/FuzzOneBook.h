#pragma once
// One fuzzing round over arbitrary bytes taken as a program file that someone
// says holds a book: shared by the libFuzzer harness and the corpus replay test.
#include <cstddef>
#include <cstdint>

// Looks for the book locator the way book-binder does (in memory, and in files
// read block by block, with the bytes at offset 0 and straddling a block edge),
// probes the book header behind it, and reads the header the way the viewer does
// from records taken from the first 512 bytes. The component's own errors are
// expected and swallowed; any other exception, a sanitizer report or results
// that disagree abort. Returns 0.
int FuzzOneBook(const uint8_t* data, size_t size);
