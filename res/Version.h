/* The program's version, read by the version block of the resource script. */
#pragma once

#define QBA_VERSION_MAJOR 1
#define QBA_VERSION_MINOR 0
#define QBA_VERSION_PATCH 0
#define QBA_VERSION_BUILD 0
#define QBA_VERSION_TEXT "1.0.0.0"
#define QBA_PRODUCT_VERSION_TEXT "1.0"
