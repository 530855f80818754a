// The one report of a failure that nothing else handles, chiefly a memory request that cannot be
// met: a task-modal "Application Error" box without owner, then the process ends with exit code 1.
// Every Win32 callback of the program runs its body through GuardCallback, so that no C++
// exception ever unwinds through a frame of the system's code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qba::ui {

// Shows the report for the exception being handled and ends the process with exit code 1.
// Call it only inside a catch block. It allocates nothing on the heap.
[[noreturn]] void ReportUnhandledFailure() noexcept;

// Sends to the same report what would otherwise end the process without a word: a fault of the
// processor or the system that nothing handles (an access violation, a stack overflow), and a
// C++ failure that reaches std::terminate.
void InstallSystemFailureReport() noexcept;

// Runs a callback's body; a failure escaping it goes to the report, which does not return.
template <class Body>
auto GuardCallback(Body&& body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        ReportUnhandledFailure();
    }
}

// The same with the value the callback would answer after a failure; since the report ends the
// process, it only names the callback's result type at the call.
template <class Body, class Result>
Result GuardCallback(Body&& body, Result /*fallback*/) noexcept
{
    return GuardCallback(static_cast<Body&&>(body));
}

// The report's text: "Exception <kind> in module <module> at <address>.\r\n<message>[.]\r\n",
// the address as 8 hexadecimal digits, the "." only when the message does not end in one.
// Writes at most `size` bytes including the terminating NUL; returns `out`.
char* FormatFailureReport(char* out, std::size_t size, const char* kind, const char* module,
                          std::uintptr_t address, const char* message) noexcept;

} // namespace qba::ui
