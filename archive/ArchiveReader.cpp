#include "archive/ArchiveReader.h"
