#pragma once

// The one name of the product. The main window carries it as its caption until
// start-up puts the book's title there; the About menu item and the About box
// carry it for good, and the About box shows it as its title label until the
// About command writes the book's title over it. Keep it in this one place.
inline constexpr char ProductTitle[] = "Lantern Page Book Viewer";
