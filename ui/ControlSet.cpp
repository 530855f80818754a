#include "ui/ControlSet.h"

ControlSet Controls;
MSG MessageRecord;
