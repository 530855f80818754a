#include "ui/ControlSet.h"

namespace qba::ui {

ControlSet Controls;
MSG MessageRecord;

} // namespace qba::ui
