#include "cli/Interrupt.h"

namespace qba::cli {

namespace {
const std::atomic<bool>* hostStop = nullptr;
}

void LetHostOwnSignals(const std::atomic<bool>* stop)
{
    hostStop = stop;
}

const std::atomic<bool>* HostStop()
{
    return hostStop;
}

} // namespace qba::cli
