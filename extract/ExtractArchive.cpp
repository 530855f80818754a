#include "extract/ExtractArchive.h"
