// The maker's web address: shown in the web-site label and opened when the label is clicked.
// The build sets it (CMake cache entry QBA_WEB_ADDRESS); this is its only place in the code.
#pragma once

#ifndef QBA_WEB_ADDRESS
#error "QBA_WEB_ADDRESS is set by the build"
#endif

inline constexpr const char* WebAddress() { return QBA_WEB_ADDRESS; }
