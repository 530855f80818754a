#include "extract/OutputPaths.h"
