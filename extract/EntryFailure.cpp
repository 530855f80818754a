#include "extract/EntryFailure.h"
