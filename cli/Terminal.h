// Whether the command line talks to a person: the progress line is shown only then.
#pragma once

namespace qba::cli {

bool StderrIsTerminal();

} // namespace qba::cli
