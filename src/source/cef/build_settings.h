#pragma once

// Build settings of the browser host; src/CMakeLists.txt defines them from its cache values.
// The defaults here only serve a file compiled on its own.

// Host name of the built-in pages (and of their certificate).
#ifndef KOVA_BUILT_IN_PAGE_HOST
#define KOVA_BUILT_IN_PAGE_HOST "shop.example.com"
#endif
