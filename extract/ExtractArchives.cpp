#include "extract/ExtractArchives.h"
