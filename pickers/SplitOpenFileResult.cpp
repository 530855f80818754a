#include "pickers/SplitOpenFileResult.h"
