#pragma once
// The window class a book's windows carry (X11 WM_CLASS, the Wayland app id),
// made from the book's title; the desktop entry that book-binder writes for the
// book names it (StartupWMClass), so a menu entry and the running window belong
// together whatever the program file is called or where it lies.
#include <string>

inline std::string BookWindowClass(const std::string& bookTitle)
{
    std::string slug;
    for (const char ch : bookTitle) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            slug += static_cast<char>(c);
        else if (c >= 'A' && c <= 'Z')
            slug += static_cast<char>(c - 'A' + 'a');
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
        if (slug.size() >= 48)
            break;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return slug.empty() ? "book-viewer" : "book-" + slug;
}
